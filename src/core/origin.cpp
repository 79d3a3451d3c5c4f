#include "core/origin.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/interp/scan.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "core/visible.hpp"

namespace velm {

namespace {

constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

// One member of an object of the merged document: the layer that set it,
// where, and for an object that a later layer merged into, the node of its
// members. An object no later layer merged into has no node: it is the
// layer's own object, moved into the merged document whole, and its members'
// spots are found by its address there.
struct Slot {
  const Entry* entry;  // in its layer's document; valid only until the merge
  std::uint32_t layer;
  std::uint32_t child = kNoNode;
  // The layer's object that held the key, and the key's position there: its
  // spot is found by this address in the layer's KeySpots, which record the
  // object as it was read (the address is never followed after the merge).
  const Object* holder;
  std::size_t index;
};

// An object of the merged document, its slots parallel to its entries. The
// first `base_size` slots mirror the entries of `base`, the layer object it
// started as, whose index finds them; members added later are searched apart.
struct Node {
  std::vector<Slot> slots;
  const Object* base = nullptr;
  std::size_t base_size = 0;
  std::unordered_map<std::string_view, std::uint32_t> added;  // once more than a few were added
};

constexpr std::size_t kIndexAdded = 8;

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_key(std::string& path, std::string_view key) {
  if (!path.empty()) path += '.';
  append_visible(path, key);
}

void append_index(std::string& path, std::uint64_t index) {
  path += '[';
  append_number(path, index);
  path += ']';
}

std::string shown_path(const Path& path) {
  std::string out;
  for (const Segment& segment : path) {
    if (const std::string* key = std::get_if<std::string>(&segment)) {
      append_key(out, *key);
    } else {
      append_index(out, std::get<std::uint64_t>(segment));
    }
  }
  return out;
}

// The one reference a string consists of, if it is nothing else.
std::optional<std::string_view> whole_reference(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("${") || text.back() != '}') return std::nullopt;
  Scanner scanner(text);
  Piece piece;
  if (!scanner.next(piece) || piece.kind != Piece::Kind::Reference) return std::nullopt;
  Piece more;
  if (scanner.next(more)) return std::nullopt;
  return piece.text;
}

bool is_env(std::string_view body) { return body.starts_with("env:"); }

// The reference bodies of every string in `value` (strings inside arrays and
// objects included), in document order, each once.
std::vector<std::string> references_in(const Value& value) {
  std::vector<std::string> bodies;
  std::vector<const Value*> stack{&value};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case Kind::String: {
        Scanner scanner(v->as_text());
        Piece piece;
        while (scanner.next(piece)) {
          if (piece.kind != Piece::Kind::Reference) continue;
          if (std::find(bodies.begin(), bodies.end(), piece.text) == bodies.end()) bodies.emplace_back(piece.text);
        }
        break;
      }
      case Kind::Array: {
        const Array& items = v->as_array();
        for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
        break;
      }
      case Kind::Object: {
        const Object::Entries& entries = v->as_object().entries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) stack.push_back(&it->value);
        break;
      }
      default: break;
    }
  }
  return bodies;
}

}  // namespace

struct OriginReport::State {
  std::vector<std::string> names;  // of the layers, made visible
  std::vector<Node> nodes;
  std::vector<LayerSource> sources;  // their spots are complete once the caller says so
  std::uint32_t root = kNoNode;
  Value merged;    // before interpolation (only kept when interpolating)
  Value document;  // the result
  bool interpolated = false;
  std::vector<Explained> explained;
  MergeOptions options;

  // ---- the dry merge ---------------------------------------------------------

  std::uint32_t add_node(const Object* base) {
    nodes.emplace_back();
    nodes.back().base = base;
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  static Slot slot_of(const Object& holder, std::size_t index, std::uint32_t layer) {
    return Slot{&holder.entries()[index], layer, kNoNode, &holder, index};
  }

  // The node of a layer's object, its members' objects left without one.
  std::uint32_t build(std::uint32_t layer, const Object& obj) {
    const std::uint32_t id = add_node(&obj);
    const Object::Entries& entries = obj.entries();
    Node& node = nodes[id];
    node.slots.reserve(entries.size());
    node.base_size = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) node.slots.push_back(slot_of(obj, i, layer));
    return id;
  }

  static bool filled_object(const Value& v) noexcept { return v.is_object() && !v.as_object().empty(); }

  std::uint32_t find(std::uint32_t id, const Str& key) {
    Node& node = nodes[id];
    if (node.base != nullptr) {
      const std::size_t i = node.base->find_index(key);
      if (i != Object::kAbsent && i < node.base_size) return static_cast<std::uint32_t>(i);
    }
    if (!node.added.empty()) {
      auto it = node.added.find(key.view());
      return it == node.added.end() ? kNoNode : it->second;
    }
    for (std::size_t i = node.base_size; i < node.slots.size(); ++i) {
      if (node.slots[i].entry->key == key) return static_cast<std::uint32_t>(i);
    }
    return kNoNode;
  }

  void append(std::uint32_t id, const Slot& slot) {
    Node& node = nodes[id];
    node.slots.push_back(slot);
    const std::size_t added = node.slots.size() - node.base_size;
    if (added == kIndexAdded + 1) {
      for (std::size_t i = node.base_size; i < node.slots.size(); ++i) {
        node.added.emplace(node.slots[i].entry->key.view(), static_cast<std::uint32_t>(i));
      }
    } else if (added > kIndexAdded + 1) {
      node.added.emplace(slot.entry->key.view(), static_cast<std::uint32_t>(node.slots.size() - 1));
    }
  }

  // What merge_layers does to the documents, done to the nodes: objects merge
  // member by member, anything else replaces, and an empty object takes the
  // incoming one whole.
  void merge_layer(std::uint32_t layer, const Object& top) {
    if (root == kNoNode || nodes[root].slots.empty()) {
      root = build(layer, top);
      return;
    }
    struct Frame {
      std::uint32_t node;
      const Object* incoming;
      std::size_t next;
    };
    std::vector<Frame> stack{{root, &top, 0}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const Object::Entries& entries = frame.incoming->entries();
      if (frame.next == entries.size()) {
        stack.pop_back();
        continue;
      }
      const std::size_t i = frame.next++;
      const Entry& entry = entries[i];
      const std::uint32_t node = frame.node;
      const bool top_level = stack.size() == 1;
      Slot slot = slot_of(*frame.incoming, i, layer);
      const std::uint32_t at = find(node, entry.key);
      if (at == kNoNode) {
        append(node, slot);
        continue;
      }
      const Slot existing = nodes[node].slots[at];
      const bool merges =
          !(options.shallow && top_level) && filled_object(existing.entry->value) && entry.value.is_object();
      if (merges && !entry.value.as_object().empty()) {
        std::uint32_t child = existing.child;
        if (child == kNoNode) {
          child = build(existing.layer, existing.entry->value.as_object());
          nodes[node].slots[at].child = child;
        }
        stack.push_back(Frame{child, &entry.value.as_object(), 0});
        continue;
      }
      if (merges) continue;  // an empty object merges into an object without a change
      nodes[node].slots[at] = slot;
    }
  }

  // ---- origins -------------------------------------------------------------------

  TextSpot spot_of(const Slot& slot) const {
    const std::span<const TextSpot> spots = sources[slot.layer].spots.of(slot.holder);
    return slot.index < spots.size() ? spots[slot.index] : TextSpot{};
  }

  void append_spot(std::string& out, std::uint32_t layer, TextSpot spot) const {
    out += names[layer];
    if (spot.known()) {
      out += ':';
      append_number(out, spot.line);
      out += ':';
      append_number(out, spot.column);
    }
  }
  void append_spot(std::string& out, const Slot& slot) const { append_spot(out, slot.layer, spot_of(slot)); }

  // The slot of the value that `path` names in the merged document before
  // interpolation (the array, for a path into one). A path through a string
  // that is one whole reference goes on from the reference's target.
  std::optional<Slot> slot_at(Path path) const {
    std::optional<Slot> found;
    for (std::size_t hops = 0; hops < 100000; ++hops) {
      const Value* v = &merged;
      std::uint32_t node = root;
      found.reset();
      bool redirected = false;
      for (std::size_t k = 0; k < path.size(); ++k) {
        const std::string* key = std::get_if<std::string>(&path[k]);
        if (key == nullptr || !v->is_object()) return found;
        const Object& obj = v->as_object();
        const std::size_t i = obj.find_index(*key);
        if (i == Object::kAbsent) return found;
        if (node != kNoNode) {
          if (i >= nodes[node].slots.size()) return found;
          found = nodes[node].slots[i];
        } else if (found) {
          found = Slot{nullptr, found->layer, kNoNode, &obj, i};  // inside an object of one layer
        } else {
          return found;
        }
        v = &obj.entries()[i].value;
        node = found->child;
        if (k + 1 < path.size() && v->is_string()) {
          auto body = whole_reference(v->as_text());
          if (!body || is_env(*body)) return found;
          auto target = parse_path(*body);
          if (!target) return found;
          target->insert(target->end(), path.begin() + static_cast<std::ptrdiff_t>(k) + 1, path.end());
          path = std::move(*target);
          redirected = true;
          break;
        }
      }
      if (!redirected) return found;
    }
    return found;
  }

  void append_target(std::string& out, std::string_view body) const {
    if (is_env(body)) {
      append_visible(out, body);
      return;
    }
    auto target = parse_path(body);
    if (!target) {
      append_visible(out, body);
      return;
    }
    out += shown_path(*target);
    if (const std::optional<Slot> slot = slot_at(*target)) {
      out += " (";
      append_spot(out, *slot);
      out += ')';
    }
  }

  void append_via(std::string& out, const std::vector<std::string>& bodies) const {
    for (std::size_t k = 0; k < bodies.size(); ++k) {
      out += k == 0 ? " via " : ", ";
      append_target(out, bodies[k]);
    }
  }

  void for_each_leaf(const std::function<void(std::string_view, std::string_view, const Value&)>& leaf,
                     std::size_t first, std::size_t last) const {
    if (!document.is_object() || root == kNoNode) return;
    // Inside a value that a whole-string reference copied, every leaf comes
    // from the reference: `via` holds the origin of the string and the path
    // of its target down to the object being walked.
    struct Frame {
      const Object* final_obj;
      const Object* merged_obj;  // null inside a copied value
      std::uint32_t node;        // none for an object of one layer, or inside a copied value
      std::size_t next;
      std::size_t path_size;
      std::string via_prefix;  // inside a copied value: origin of the string and " via "
      Path target;             // inside a copied value: the target's path to this object
      std::uint32_t layer = 0;           // of an object without a node
      std::span<const TextSpot> spots{};  // of an object without a node, by entry
      // Of an object with a node: the spots of the layer objects its slots
      // came from last. Mostly one or two (the object a layer read, and the
      // one of a later layer merged into it), which take turns.
      struct Held {
        const Object* holder = nullptr;
        std::uint32_t layer = 0;
        std::span<const TextSpot> spots;
      };
      std::array<Held, 2> held{};
      unsigned replace_next = 0;
    };
    std::string path, origin;
    const Object& top = document.as_object();
    const Object* merged_top = interpolated ? &merged.as_object() : &top;
    std::vector<Frame> stack;
    last = std::min(last, top.size());
    if (first >= last) return;
    stack.push_back(Frame{&top, merged_top, root, first, 0, {}, {}});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const Object::Entries& entries = frame.final_obj->entries();
      if (frame.next == (stack.size() == 1 ? last : entries.size())) {
        stack.pop_back();
        continue;
      }
      const std::size_t i = frame.next++;
      const Entry& entry = entries[i];
      path.resize(frame.path_size);
      append_key(path, entry.key.view());
      const bool descends = entry.value.is_object() && !entry.value.as_object().empty();

      if (frame.merged_obj == nullptr) {
        Path target = frame.target;
        target.emplace_back(std::string(entry.key.view()));
        if (descends) {
          Frame inner{&entry.value.as_object(), nullptr, kNoNode, 0, path.size(), frame.via_prefix, std::move(target)};
          stack.push_back(std::move(inner));
          continue;
        }
        origin = frame.via_prefix;
        origin += shown_path(target);
        if (const std::optional<Slot> slot = slot_at(target)) {
          origin += " (";
          append_spot(origin, *slot);
          origin += ')';
        }
        leaf(path, origin, entry.value);
        continue;
      }

      if (i >= frame.merged_obj->size() || (frame.node != kNoNode && i >= nodes[frame.node].slots.size())) {
        // Cannot happen: the nodes follow the merge exactly.
        leaf(path, "?", entry.value);
        continue;
      }
      const Value& before = frame.merged_obj->entries()[i].value;
      std::uint32_t layer = frame.layer;
      std::uint32_t child = kNoNode;
      TextSpot spot;
      if (frame.node == kNoNode) {
        if (i < frame.spots.size()) spot = frame.spots[i];
      } else {
        const Slot& slot = nodes[frame.node].slots[i];
        const Frame::Held* held = nullptr;
        for (const Frame::Held& h : frame.held) {
          if (h.holder == slot.holder && h.layer == slot.layer) held = &h;
        }
        if (held == nullptr) {
          Frame::Held& h = frame.held[frame.replace_next];
          frame.replace_next ^= 1;
          h = {slot.holder, slot.layer, sources[slot.layer].spots.of(slot.holder)};
          held = &h;
        }
        layer = slot.layer;
        child = slot.child;
        if (slot.index < held->spots.size()) spot = held->spots[slot.index];
      }
      if (descends && before.is_object()) {
        Frame inner{&entry.value.as_object(), &before.as_object(), child, 0, path.size(), {}, {}, layer};
        if (child == kNoNode) {
          const KeySpots& spots = sources[layer].spots;
          inner.spots = spots.of(&before.as_object());
          // The objects inside are the layer's too, and are looked up in turn.
          for (const Entry& e : before.as_object().entries()) {
            if (e.value.is_object()) spots.prefetch(&e.value.as_object());
          }
        }
        stack.push_back(std::move(inner));
        continue;
      }
      origin.clear();
      append_spot(origin, layer, spot);
      if (interpolated && (before.is_string() || before.is_array())) {
        if (descends) {
          // An object that a whole-string reference copied in.
          auto body = whole_reference(before.as_text());
          auto target = body ? parse_path(*body) : std::expected<Path, PathError>(std::unexpected(PathError{}));
          if (target) {
            std::string prefix = origin + " via ";
            stack.push_back(Frame{&entry.value.as_object(), nullptr, kNoNode, 0, path.size(), std::move(prefix),
                                  std::move(*target)});
            continue;
          }
        }
        append_via(origin, references_in(before));
      }
      leaf(path, origin, entry.value);
    }
  }

  // ---- resolution ------------------------------------------------------------------

  // The references of the subject's value before interpolation, and theirs in
  // turn, depth first; each target's references are listed once.
  void resolve_chain(Explained& explained, const EnvLookup& env) const {
    const Value* held = lookup_path(merged, explained.subject);
    if (held == nullptr || explained.subject.empty()) return;
    std::vector<std::string> bodies = references_in(*held);
    if (bodies.empty()) return;
    explained.interpolated = true;
    explained.held = deep_copy(*held);
    if (const std::optional<Slot> slot = slot_at(explained.subject)) append_spot(explained.held_origin, *slot);
    constexpr std::size_t kMostSteps = 1000;
    std::unordered_set<std::string> expanded;
    std::vector<std::pair<std::string, std::size_t>> todo;
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) todo.emplace_back(std::move(*it), 0);
    while (!todo.empty() && explained.resolution.size() < kMostSteps) {
      auto [body, depth] = std::move(todo.back());
      todo.pop_back();
      ResolutionStep step;
      step.depth = depth;
      if (is_env(body)) {
        step.reference = visible(body);
        std::optional<EnvValue> found = env(std::string_view(body).substr(4));
        if (found) step.value = Value::string(found->raw);
        explained.resolution.push_back(std::move(step));
        continue;
      }
      auto target = parse_path(body);
      if (!target) continue;
      step.reference = shown_path(*target);
      if (const std::optional<Slot> slot = slot_at(*target)) append_spot(step.origin, *slot);
      if (const Value* resolved = lookup_path(document, *target)) step.value = deep_copy(*resolved);
      const Value* before = lookup_path(merged, *target);
      if (before != nullptr) {
        std::vector<std::string> inner = references_in(*before);
        if (!inner.empty()) {
          if (!expanded.insert(step.reference).second) {
            step.seen = true;
          } else {
            for (auto it = inner.rbegin(); it != inner.rend(); ++it) todo.emplace_back(std::move(*it), depth + 1);
          }
        }
      }
      explained.resolution.push_back(std::move(step));
    }
  }

  // ---- history ---------------------------------------------------------------------

  // Where layer `layer` set the key reached by the walk.
  std::string origin_in(std::uint32_t layer, const Object& obj, std::size_t index) const {
    std::string out;
    append_spot(out, layer, sources[layer].spots.at(obj, index));  // the layers are still whole
    return out;
  }

  // The changes the layers make to `subject`, oldest first.
  std::vector<Change> history(const std::vector<Value>& layers, const Path& subject) const {
    std::vector<Change> changes;
    for (std::uint32_t layer = 0; layer < layers.size(); ++layer) {
      const Value* v = &layers[layer];
      const Object* obj = nullptr;
      std::size_t index = 0, depth = 0;
      for (const Segment& segment : subject) {
        if (!v->is_object()) break;
        const std::size_t i = v->as_object().find_index(std::get<std::string>(segment));
        if (i == Object::kAbsent) break;
        obj = &v->as_object();
        index = i;
        v = &obj->entries()[i].value;
        ++depth;
      }
      if (depth == 0) continue;
      Change change;
      if (depth == subject.size()) {
        change.how = Change::How::Sets;
      } else if (!v->is_object()) {
        change.how = Change::How::ReplacesAncestor;
      } else if (options.shallow) {
        // The top-level key, replaced whole by an object without the path.
        obj = &layers[layer].as_object();
        index = obj->find_index(std::get<std::string>(subject.front()));
        v = &obj->entries()[index].value;
        depth = 1;
        change.how = Change::How::ReplacesWhole;
      } else {
        continue;  // an object that merges, leaving the path as it was
      }
      change.origin = origin_in(layer, *obj, index);
      change.path.assign(subject.begin(), subject.begin() + static_cast<std::ptrdiff_t>(depth));
      change.value = deep_copy(*v);
      changes.push_back(std::move(change));
    }
    return changes;
  }
};

OriginReport::OriginReport() : state_(std::make_unique<State>()) {}
OriginReport::~OriginReport() = default;
OriginReport::OriginReport(OriginReport&&) noexcept = default;
OriginReport& OriginReport::operator=(OriginReport&&) noexcept = default;

const Value& OriginReport::document() const noexcept { return state_->document; }
void OriginReport::release_documents() noexcept {
  state_->document = Value();
  state_->merged = Value();
  state_->explained.clear();
}

Value OriginReport::take_document() noexcept {
  return std::move(state_->document);
}

void OriginReport::for_each_leaf(
    const std::function<void(std::string_view, std::string_view, const Value&)>& leaf, std::size_t first,
    std::size_t last) const {
  state_->for_each_leaf(leaf, first, last);
}

std::size_t OriginReport::top_level_size() const noexcept {
  return state_->document.is_object() ? state_->document.as_object().size() : 0;
}

std::vector<Explained>& OriginReport::explained() noexcept { return state_->explained; }

namespace {


// "`a.b.x` is not in the merged document" with the nearest paths that are.
Error missing_path(const Value& doc, const Path& path) {
  std::string message = "`" + shown_path(path) + "` is not in the merged document";
  Path reached;
  const Value* v = &doc;
  for (const Segment& segment : path) {
    const Value* next = nullptr;
    if (const std::string* key = std::get_if<std::string>(&segment)) {
      if (v->is_object()) next = v->as_object().find(*key);
    } else if (v->is_array() && std::get<std::uint64_t>(segment) < v->as_array().size()) {
      next = &v->as_array()[std::get<std::uint64_t>(segment)];
    }
    if (next == nullptr) break;
    reached.push_back(segment);
    v = next;
  }
  std::vector<std::string> near;
  const Segment& missing = path[reached.size()];
  if (v->is_object() && !v->as_object().empty()) {
    const std::string* key = std::get_if<std::string>(&missing);
    std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, position
    const Object::Entries& entries = v->as_object().entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ranked.emplace_back(key != nullptr ? edit_distance(*key, entries[i].key.view()) : 0, i);
    }
    // Positions differ, so the order is that of a stable sort by distance.
    const auto shown = ranked.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, ranked.size()));
    std::partial_sort(ranked.begin(), shown, ranked.end());
    for (std::size_t k = 0; k < ranked.size() && k < 3; ++k) {
      Path p = reached;
      p.emplace_back(std::string(entries[ranked[k].second].key.view()));
      near.push_back(shown_path(p));
    }
  } else if (v->is_array() && !v->as_array().empty()) {
    Path p = reached;
    p.emplace_back(std::uint64_t{0});
    near.push_back(shown_path(p));
    if (v->as_array().size() > 1) {
      p.back() = std::uint64_t{v->as_array().size() - 1};
      near.push_back(shown_path(p));
    }
  } else if (!reached.empty()) {
    near.push_back(shown_path(reached));
  }
  if (!near.empty()) {
    message += "\nhelp: the nearest paths that are: ";
    for (std::size_t k = 0; k < near.size(); ++k) {
      if (k > 0) message += ", ";
      message += "`" + near[k] + "`";
    }
  } else {
    message += "\nhelp: the merged document is empty";
  }
  return Error(std::move(message));
}

}  // namespace

std::expected<OriginReport, Error> trace_origins(std::vector<Value> layers, std::vector<LayerSource>& sources,
                                                 const OriginRequest& request, const EnvLookup& env,
                                                 const std::function<void()>& spots_ready) {
  OriginReport report;
  OriginReport::State& s = *report.state_;
  s.options = request.merge;
  for (const LayerSource& source : sources) s.names.push_back(visible(source.name));

  // Before the merge consumes the layers: the nodes of the merged document,
  // which need no spots yet, and once the spots are all found, the history
  // of every path asked about.
  for (std::uint32_t layer = 0; layer < layers.size(); ++layer) {
    if (layers[layer].is_object()) s.merge_layer(layer, layers[layer].as_object());
  }
  if (spots_ready) spots_ready();
  s.sources = std::move(sources);
  std::vector<std::vector<std::vector<Change>>> histories;  // by path, then by length of the subject
  std::vector<Path> subjects;
  for (const Path& path : request.explain) {
    Path subject;
    for (const Segment& segment : path) {
      if (!std::holds_alternative<std::string>(segment)) break;
      subject.push_back(segment);
    }
    // With interpolation, a path inside a value that a reference copied in
    // has the history of the string that held the reference: which part of
    // the path that is shows only after the merge, so every part's history
    // is kept until then.
    std::vector<std::vector<Change>> by_length(subject.size() + 1);
    for (std::size_t n = request.interpolate ? 1 : subject.size(); n <= subject.size(); ++n) {
      by_length[n] = s.history(layers, Path(subject.begin(), subject.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    histories.push_back(std::move(by_length));
    subjects.push_back(std::move(subject));
  }
  auto merged = merge_layers(std::move(layers), request.merge);
  if (!merged) return std::unexpected(Error::of(std::move(merged.error())));
  for (Node& node : s.nodes) {
    node.base = nullptr;  // the layer objects are gone
    node.added.clear();
  }

  if (request.interpolate) {
    auto resolved = interpolate_document(deep_copy(*merged), env);
    if (!resolved) return std::unexpected(Error::of(std::move(resolved.error())));
    s.merged = std::move(*merged);
    s.document = std::move(*resolved);
    s.interpolated = true;
  } else {
    s.document = std::move(*merged);
  }

  for (std::size_t k = 0; k < request.explain.size(); ++k) {
    const Path& path = request.explain[k];
    const Value* value = lookup_path(s.document, path);
    if (value == nullptr) return std::unexpected(missing_path(s.document, path));
    Explained explained;
    explained.path = path;
    explained.value = deep_copy(*value);
    Path subject = subjects[k];
    if (s.interpolated) {
      // The part of the path that the merge made: the rest lies in a value
      // that a reference copied in.
      const Value* v = &s.merged;
      std::size_t depth = 0;
      for (const Segment& segment : subject) {
        if (!v->is_object()) break;
        const Value* next = v->as_object().find(std::get<std::string>(segment));
        if (next == nullptr) break;
        v = next;
        ++depth;
      }
      subject.resize(depth);
    }
    std::vector<Change>& changes = histories[k][subject.size()];
    explained.subject = subject;
    // The value the merged document holds came from the last layer that set
    // the subject itself.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->how == Change::How::Sets && it->path.size() == subject.size()) {
        it->holds = true;
        break;
      }
    }
    std::reverse(changes.begin(), changes.end());
    explained.changes = std::move(changes);
    if (s.interpolated) s.resolve_chain(explained, env);
    s.explained.push_back(std::move(explained));
  }
  return report;
}

}  // namespace velm

namespace velm {

namespace {

// The writer's buffer maps pages ahead of a large output each time it starts:
// a value is written apart, into a string that stays small, and appended.
bool append_json(std::string& out, const Value& value) {
  thread_local std::string scratch;
  scratch.clear();
  const bool finite = write_json_checked(scratch, value, false);
  out += scratch;
  if (scratch.capacity() > 4096) scratch = std::string();
  return finite;
}

// The values most leaves hold, written without the writer: integers, booleans,
// null, and strings with nothing to escape.
bool append_plain(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null: out += "null"; return true;
    case Kind::Bool: out += value.as_bool() ? "true" : "false"; return true;
    case Kind::Number: {
      const Number n = value.as_number();
      if (n.repr == Number::Repr::Float) return false;
      char buf[24];
      auto [end, ec] = n.repr == Number::Repr::Int ? std::to_chars(buf, buf + sizeof buf, n.i)
                                                   : std::to_chars(buf, buf + sizeof buf, n.u);
      out.append(buf, end);
      return true;
    }
    case Kind::String: {
      const std::string_view text = value.as_text();
      for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x7F) return false;
      }
      out += '"';
      out += text;
      out += '"';
      return true;
    }
    default: return false;
  }
}

}  // namespace

void append_compact(std::string& out, const Value& value) {
  if (append_plain(out, value)) return;
  const std::size_t start = out.size();
  if (append_json(out, value)) return;
  // A non-finite float: JSON has no spelling for it, so the value is written
  // element by element, with nan, inf and -inf where JSON has none.
  out.resize(start);
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  auto scalar = [&out](const Value& v) {
    if (v.kind() == Kind::Number && v.as_number().repr == Number::Repr::Float && !std::isfinite(v.as_number().f)) {
      const double f = v.as_number().f;
      out += std::isnan(f) ? "nan" : f > 0 ? "inf" : "-inf";
    } else {
      append_json(out, v);
    }
  };
  if (!value.is_array() && !value.is_object()) {
    scalar(value);
    return;
  }
  std::vector<Frame> stack{{&value, 0}};
  out += value.is_array() ? '[' : '{';
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const bool array = frame.container->is_array();
    const std::size_t size = array ? frame.container->as_array().size() : frame.container->as_object().size();
    if (frame.next == size) {
      out += array ? ']' : '}';
      stack.pop_back();
      continue;
    }
    const std::size_t i = frame.next++;
    if (i > 0) out += ',';
    const Value* v;
    if (array) {
      v = &frame.container->as_array()[i];
    } else {
      const Entry& entry = frame.container->as_object().entries()[i];
      append_json(out, Value::string(entry.key.view()));
      out += ':';
      v = &entry.value;
    }
    if (v->is_array() || v->is_object()) {
      out += v->is_array() ? '[' : '{';
      stack.push_back(Frame{v, 0});
    } else {
      scalar(*v);
    }
  }
}

void append_explained(std::string& out, const Explained& explained) {
  out += shown_path(explained.path);
  out += " = ";
  append_compact(out, explained.value);
  out += '\n';
  if (explained.subject != explained.path) {
    out += "  history of `";
    out += shown_path(explained.subject);
    out += "`:\n";
  }
  std::size_t width = 0;
  for (const Change& change : explained.changes) width = std::max(width, char_count(change.origin));
  for (const Change& change : explained.changes) {
    out += "  ";
    out += change.origin;
    out.append(width - char_count(change.origin) + 2, ' ');
    switch (change.how) {
      case Change::How::Sets:
        out += "sets ";
        append_compact(out, change.value);
        break;
      case Change::How::ReplacesAncestor:
      case Change::How::ReplacesWhole:
        out += "replaces `";
        out += shown_path(change.path);
        out += change.how == Change::How::ReplacesWhole ? "` whole (--shallow) with " : "` with ";
        append_compact(out, change.value);
        break;
    }
    if (change.holds) out += "  (holds)";
    out += '\n';
  }
  if (!explained.interpolated) return;
  out += "  resolved from ";
  append_compact(out, explained.held);
  out += " at ";
  out += explained.held_origin;
  out += ":\n";
  for (const ResolutionStep& step : explained.resolution) {
    out.append(4 + 2 * step.depth, ' ');
    out += step.reference;
    out += " = ";
    append_compact(out, step.value);
    if (!step.origin.empty()) {
      out += "  at ";
      out += step.origin;
    }
    if (step.seen) out += "  (resolved above)";
    out += '\n';
  }
}

}  // namespace velm
