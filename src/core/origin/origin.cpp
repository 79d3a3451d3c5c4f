#include "core/origin/origin.hpp"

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
#include "core/origin/origin_path.hpp"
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
  TextSpot spot{};  // filled once the spots are found (see fill_spots)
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
  append_origin_key(path, key);
}

std::string shown_path(const Path& path) { return origin_path(path); }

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
  std::unordered_set<std::string_view> seen;  // views into the value's strings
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
          if (seen.insert(piece.text).second) bodies.emplace_back(piece.text);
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
  std::uint32_t root_layer = 0;  // whose object the root node started as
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
    return Slot{&holder.entries()[index], layer, kNoNode, &holder, index, {}};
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
    return find_added(id, key);
  }

  // Among the members added after the base.
  std::uint32_t find_added(std::uint32_t id, const Str& key) {
    Node& node = nodes[id];
    if (!node.added.empty()) {
      auto it = node.added.find(key.view());
      return it == node.added.end() ? kNoNode : it->second;
    }
    for (std::size_t i = node.base_size; i < node.slots.size(); ++i) {
      if (node.slots[i].entry->key == key) return static_cast<std::uint32_t>(i);
    }
    return kNoNode;
  }

  std::uint32_t find_key(std::uint32_t id, std::string_view key) const {
    const Node& node = nodes[id];
    if (node.base != nullptr) {
      const std::size_t i = node.base->find_index(key);
      if (i != Object::kAbsent && i < node.base_size) return static_cast<std::uint32_t>(i);
    }
    if (!node.added.empty()) {
      auto it = node.added.find(key);
      return it == node.added.end() ? kNoNode : it->second;
    }
    for (std::size_t i = node.base_size; i < node.slots.size(); ++i) {
      if (node.slots[i].entry->key.view() == key) return static_cast<std::uint32_t>(i);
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
      root_layer = layer;
      return;
    }
    struct Frame {
      std::uint32_t node;
      const Object* incoming;
      std::size_t next;
    };
    // The top-level keys are looked up in the root's base all at once, their
    // misses of the cache overlapping (see Object::find_indices).
    std::vector<std::size_t> top_found(top.size());
    if (nodes[root].base != nullptr) {
      nodes[root].base->find_indices(std::span(top.entries().data(), top.size()), top_found.data());
    }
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
      std::uint32_t at;
      if (top_level && nodes[root].base != nullptr) {
        const std::size_t found = top_found[i];
        at = found != Object::kAbsent && found < nodes[root].base_size ? static_cast<std::uint32_t>(found)
                                                                       : find_added(node, entry.key);
      } else {
        at = find(node, entry.key);
      }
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
    if (slot.spot.known()) return slot.spot;
    const std::span<const TextSpot> spots = sources[slot.layer].spots.of(slot.holder);
    return slot.index < spots.size() ? spots[slot.index] : TextSpot{};
  }

  // The spot of every slot of every node, once the spots are all found: in one
  // pass over the nodes, looking a few nodes ahead, so that the misses of the
  // cache that the lookups by address take overlap, where one lookup for each
  // object while the lines are made would wait for each miss in turn.
  void fill_spots() {
    constexpr std::size_t kAhead = 16;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (n + kAhead < nodes.size()) {
        const std::vector<Slot>& ahead = nodes[n + kAhead].slots;
        for (std::size_t k = 0; k < ahead.size() && k < 4; ++k) sources[ahead[k].layer].spots.prefetch(ahead[k].holder);
      }
      const Object* holder = nullptr;
      std::uint32_t layer = 0;
      std::span<const TextSpot> spots;
      for (Slot& slot : nodes[n].slots) {
        if (slot.holder != holder || slot.layer != layer) {
          holder = slot.holder;
          layer = slot.layer;
          spots = sources[layer].spots.of(holder);
        }
        if (slot.index < spots.size()) slot.spot = spots[slot.index];
      }
    }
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

  // Where a walk of the merged document (before interpolation) stands: the
  // value reached, its node, and the slot of the member it is.
  struct Place {
    const Value* value;
    std::uint32_t node;
    std::optional<Slot> slot;
  };
  // Of each string of the merged document that is one whole reference to a
  // path, outside arrays: the place its chain of references ends at, so that
  // a path through it goes on from there. A walk that fails on the way ends
  // at `stuck`, keeping the last slot it reached.
  std::unordered_map<const Value*, Place> through;
  Value stuck;

  const Value& before_doc() const { return interpolated ? merged : document; }
  Place start() const { return Place{&before_doc(), root, std::nullopt}; }

  // One step of a walk, by `key`; false when there is no such member.
  bool step(Place& at, const std::string& key) const {
    if (!at.value->is_object()) return false;
    const Object& obj = at.value->as_object();
    const std::size_t i = obj.find_index(key);
    if (i == Object::kAbsent) return false;
    if (at.node != kNoNode) {
      if (i >= nodes[at.node].slots.size()) return false;
      at.slot = nodes[at.node].slots[i];
    } else if (at.slot) {
      at.slot = Slot{nullptr, at.slot->layer, kNoNode, &obj, i, {}};  // inside an object of one layer
    } else {
      return false;
    }
    at.value = &obj.entries()[i].value;
    at.node = at.slot->child;
    return true;
  }

  // Fills `through`: each chain of references is followed once, whatever the
  // number of paths that go through it, with an explicit stack.
  void follow_references() {
    std::unordered_map<const Value*, Path> targets;
    std::vector<const Value*> order;  // of the strings, in document order: a chain's links mostly
                                      // come after their targets, which are then followed already
    std::vector<const Object*> objects;
    if (merged.is_object()) objects.push_back(&merged.as_object());
    while (!objects.empty()) {
      const Object* obj = objects.back();
      objects.pop_back();
      for (const Entry& entry : obj->entries()) {
        if (entry.value.is_object()) {
          objects.push_back(&entry.value.as_object());
        } else if (entry.value.is_string()) {
          auto body = whole_reference(entry.value.as_text());
          if (!body || is_env(*body)) continue;
          auto target = parse_path(*body);
          if (target) {
            targets.emplace(&entry.value, std::move(*target));
            order.push_back(&entry.value);
          }
        }
      }
    }
    std::unordered_set<const Value*> visiting;
    std::vector<const Value*> stack;
    through.reserve(targets.size());
    for (const Value* string : order) {
      if (through.contains(string)) continue;
      stack.push_back(string);
      while (!stack.empty()) {
        const Value* t = stack.back();
        if (through.contains(t)) {
          stack.pop_back();
          continue;
        }
        visiting.insert(t);
        const Path& path = targets.find(t)->second;
        Place at = start();
        bool failed = false;
        const Value* waits = nullptr;  // a chain to follow first
        for (std::size_t k = 0; k < path.size() && !failed && waits == nullptr; ++k) {
          const std::string* key = std::get_if<std::string>(&path[k]);
          if (key == nullptr || !step(at, *key)) {
            failed = true;
          } else if (k + 1 < path.size() && targets.contains(at.value)) {
            if (auto it = through.find(at.value); it != through.end()) {
              at = it->second;
            } else if (visiting.contains(at.value)) {
              failed = true;  // a cycle, which interpolation would have refused
            } else {
              waits = at.value;
            }
          }
        }
        if (!failed && waits == nullptr && at.value != t && targets.contains(at.value)) {
          // The target is a reference itself: its chain's end is this one's.
          if (auto it = through.find(at.value); it != through.end()) {
            at = it->second;
          } else if (!visiting.contains(at.value)) {
            waits = at.value;
          }
        }
        if (waits != nullptr) {
          stack.push_back(waits);
          continue;
        }
        if (failed) {
          at.value = &stuck;
          at.node = kNoNode;
        }
        through.emplace(t, at);
        visiting.erase(t);
        stack.pop_back();
      }
    }
  }

  // The slot of the value that `path` names in the merged document before
  // interpolation (the array, for a path into one; the last one reached, for
  // a path that is not there). A path through a string that is one whole
  // reference goes on from the reference's target.
  std::optional<Slot> slot_at(const Path& path) const {
    Place at = start();
    for (std::size_t k = 0; k < path.size(); ++k) {
      const std::string* key = std::get_if<std::string>(&path[k]);
      if (key == nullptr || !step(at, *key)) return at.slot;
      if (k + 1 < path.size() && at.value->is_string()) {
        auto it = through.find(at.value);
        if (it == through.end()) return at.slot;
        at = it->second;
      }
    }
    return at.slot;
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
      std::size_t target_size = 0;  // inside a copied value: of `target` at this object
      std::uint32_t layer = 0;           // of an object without a node
      std::span<const TextSpot> spots{};  // of an object without a node, by entry
    };
    std::string path, origin;
    // Inside a value that a whole-string reference copied: the origin of the
    // string with " via ", and the target's path to the object being walked.
    std::string via_prefix;
    Path target;
    const Object& top = document.as_object();
    const Object* merged_top = interpolated ? &merged.as_object() : &top;
    std::vector<Frame> stack;
    last = std::min(last, top.size());
    if (first >= last) return;
    stack.push_back(Frame{&top, merged_top, root, first, 0});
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
        target.erase(target.begin() + static_cast<std::ptrdiff_t>(frame.target_size), target.end());
        target.emplace_back(std::string(entry.key.view()));
        if (descends) {
          stack.push_back(Frame{&entry.value.as_object(), nullptr, kNoNode, 0, path.size(), target.size()});
          continue;
        }
        origin = via_prefix;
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
        layer = slot.layer;
        child = slot.child;
        spot = slot.spot;
      }
      if (descends && before.is_object()) {
        Frame inner{&entry.value.as_object(), &before.as_object(), child, 0, path.size(), 0, layer};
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
          auto copied = body ? parse_path(*body) : std::expected<Path, PathError>(std::unexpected(PathError{}));
          if (copied) {
            via_prefix = origin + " via ";
            target = std::move(*copied);
            stack.push_back(Frame{&entry.value.as_object(), nullptr, kNoNode, 0, path.size(), target.size()});
            continue;
          }
        }
        append_via(origin, references_in(before));
      }
      leaf(path, origin, entry.value);
    }
  }

  // ---- any node ------------------------------------------------------------------

  std::optional<std::string> origin_of(const Path& path) const {
    if (lookup_path(document, path) == nullptr) return std::nullopt;
    if (path.empty() || root == kNoNode) return root_layer < names.size() ? names[root_layer] : std::string();
    std::size_t n = 0;
    while (n < path.size() && std::holds_alternative<std::string>(path[n])) ++n;
    if (n == 0) return names[root_layer];
    const Value* final_v = &document;
    const Value* before_v = &before_doc();
    std::uint32_t node = root;
    std::uint32_t layer = root_layer;
    bool copied = false;  // inside a value that a whole-string reference copied
    std::string origin;
    Path target;
    for (std::size_t k = 0; k < n; ++k) {
      const std::string& key = std::get<std::string>(path[k]);
      const Object& final_obj = final_v->as_object();
      const std::size_t i = final_obj.find_index(key);
      final_v = &final_obj.entries()[i].value;
      if (copied) {
        target.emplace_back(key);
        if (k + 1 < n) continue;
        origin += shown_path(target);
        if (const std::optional<Slot> slot = slot_at(target)) {
          origin += " (";
          append_spot(origin, *slot);
          origin += ')';
        }
        return origin;
      }
      const Object& before_obj = before_v->as_object();
      if (i >= before_obj.size()) return std::string("?");  // cannot happen: the nodes follow the merge
      const Value& before = before_obj.entries()[i].value;
      TextSpot spot;
      std::uint32_t child = kNoNode;
      if (node != kNoNode) {
        if (i >= nodes[node].slots.size()) return std::string("?");
        const Slot& slot = nodes[node].slots[i];
        layer = slot.layer;
        child = slot.child;
        spot = spot_of(slot);
      } else {
        spot = sources[layer].spots.at(before_obj, i);
      }
      origin.clear();
      append_spot(origin, layer, spot);
      if (k + 1 == n) {
        if (interpolated && (before.is_string() || before.is_array())) append_via(origin, references_in(before));
        return origin;
      }
      if (before.is_object()) {
        before_v = &before;
        node = child;
        continue;
      }
      // A string that one whole reference made into an object.
      auto body = before.is_string() ? whole_reference(before.as_text()) : std::nullopt;
      auto copied_from = body ? parse_path(*body) : std::expected<Path, PathError>(std::unexpected(PathError{}));
      if (!copied_from) return origin;
      target = std::move(*copied_from);
      origin += " via ";
      copied = true;
    }
    return origin;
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
    std::unordered_set<std::string> expanded;
    std::vector<std::pair<std::string, std::size_t>> todo;
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) todo.emplace_back(std::move(*it), 0);
    while (!todo.empty()) {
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

  // The changes the layers make to `subject`, oldest first, each with the
  // index of its layer.
  std::vector<std::pair<Change, std::uint32_t>> history(const std::vector<Value>& layers, const Path& subject) const {
    std::vector<std::pair<Change, std::uint32_t>> changes;
    std::string top_origin;  // where the last layer that held the top-level key set it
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
      std::string replaced = std::move(top_origin);
      const Object& top = layers[layer].as_object();
      top_origin = origin_in(layer, top, top.find_index(std::get<std::string>(subject.front())));
      Change change;
      if (depth == subject.size()) {
        change.how = Change::How::Sets;
      } else if (!v->is_object()) {
        change.how = Change::How::ReplacesAncestor;
      } else if (options.shallow && !replaced.empty()) {
        // The top-level key, replaced whole by an object without the path.
        obj = &top;
        index = obj->find_index(std::get<std::string>(subject.front()));
        v = &obj->entries()[index].value;
        depth = 1;
        change.how = Change::How::ReplacesWhole;
        change.replaced = std::move(replaced);
      } else {
        continue;  // an object that merges, leaving the path as it was
      }
      change.origin = origin_in(layer, *obj, index);
      change.path.assign(subject.begin(), subject.begin() + static_cast<std::ptrdiff_t>(depth));
      change.value = deep_copy(*v);
      changes.emplace_back(std::move(change), layer);
    }
    return changes;
  }

  // How much of `subject` the merged document will hold, from the nodes
  // before the merge (whose slots still point into the layers).
  std::size_t merged_depth(const Path& subject) const {
    std::uint32_t node = root;
    const Value* v = nullptr;
    std::size_t depth = 0;
    for (const Segment& segment : subject) {
      const std::string& key = std::get<std::string>(segment);
      if (node != kNoNode) {
        const std::uint32_t at = find_key(node, key);
        if (at == kNoNode) break;
        const Slot& slot = nodes[node].slots[at];
        v = &slot.entry->value;
        node = slot.child;
      } else if (v != nullptr && v->is_object()) {
        v = v->as_object().find(key);
        if (v == nullptr) break;
      } else {
        break;
      }
      ++depth;
    }
    return depth;
  }

  // The layers whose members an object of the merged document holds.
  std::vector<bool> member_layers(std::uint32_t node) const {
    std::vector<bool> layers(names.size());
    std::vector<std::uint32_t> todo{node};
    while (!todo.empty()) {
      const Node& n = nodes[todo.back()];
      todo.pop_back();
      for (const Slot& slot : n.slots) {
        if (slot.child != kNoNode) {
          todo.push_back(slot.child);
        } else {
          layers[slot.layer] = true;
        }
      }
    }
    return layers;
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

std::optional<std::string> OriginReport::origin_of(const Path& path) const { return state_->origin_of(path); }

namespace {


// The three keys of `entries` nearest to `key` by edit distance, nearest
// first and in document order among equals, as (distance, position). The
// distance is at least the difference of the lengths, so keys are tried from
// the nearest in length and the search ends once that bound passes the third
// best; a key whose comparison would take more than what is left of a fixed
// budget counts as wholly different. So the cost is bounded whatever the
// lengths, and small keys are compared exactly.
std::vector<std::pair<std::size_t, std::size_t>> nearest_keys(std::string_view key, const Object::Entries& entries,
                                                              bool compare) {
  constexpr std::size_t kBudget = std::size_t{1} << 22;  // cells of the distance tables, in all
  std::vector<std::pair<std::size_t, std::size_t>> order;  // bound, position
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t size = entries[i].key.view().size();
    order.emplace_back(compare ? (size > key.size() ? size - key.size() : key.size() - size) : 0, i);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::pair<std::size_t, std::size_t>> best;
  std::size_t budget = kBudget;
  for (const auto& [bound, i] : order) {
    if (best.size() == 3 && bound > best.back().first) break;
    const std::string_view other = entries[i].key.view();
    std::size_t distance = 0;
    if (compare) {
      const std::size_t cells = (key.size() + 1) * (other.size() + 1);
      if (cells <= budget) {
        budget -= cells;
        distance = edit_distance(key, other);
      } else {
        distance = std::max(key.size(), other.size());
      }
    }
    const std::pair<std::size_t, std::size_t> found{distance, i};
    best.insert(std::upper_bound(best.begin(), best.end(), found), found);
    if (best.size() > 3) best.pop_back();
  }
  return best;
}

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
    const Object::Entries& entries = v->as_object().entries();
    const std::vector<std::pair<std::size_t, std::size_t>> ranked =
        nearest_keys(key != nullptr ? std::string_view(*key) : std::string_view(), entries, key != nullptr);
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
  s.fill_spots();
  // The history of each path asked about, cut at its first index. With
  // interpolation, a path inside a value that a reference copied in has the
  // history of the string that held the reference: the part of the path the
  // merge makes. Both are kept when they differ, the whole one for a path
  // that a replacement removed.
  struct Asked {
    Path subject, merged_subject;
    std::vector<std::pair<Change, std::uint32_t>> changes, merged_changes;
  };
  std::vector<Asked> asked;
  for (const Path& path : request.explain) {
    Asked a;
    for (const Segment& segment : path) {
      if (!std::holds_alternative<std::string>(segment)) break;
      a.subject.push_back(segment);
    }
    a.changes = s.history(layers, a.subject);
    if (request.interpolate) {
      const std::size_t depth = s.merged_depth(a.subject);
      a.merged_subject.assign(a.subject.begin(), a.subject.begin() + static_cast<std::ptrdiff_t>(depth));
      if (depth < a.subject.size()) a.merged_changes = s.history(layers, a.merged_subject);
    }
    asked.push_back(std::move(a));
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

  if (s.interpolated) s.follow_references();

  for (std::size_t k = 0; k < request.explain.size(); ++k) {
    const Path& path = request.explain[k];
    Asked& a = asked[k];
    Explained explained;
    explained.path = path;
    const Value* value = lookup_path(s.document, path);
    if (value == nullptr) {
      // Removed: a layer set the path, and a later one replaced an ancestor.
      const bool was_set = a.subject.size() == path.size() &&
                           std::any_of(a.changes.begin(), a.changes.end(), [&](const auto& c) {
                             return c.first.how == Change::How::Sets;
                           });
      if (!was_set || a.changes.back().first.how == Change::How::Sets) {
        return std::unexpected(missing_path(s.document, path));
      }
      explained.removed = true;
      explained.subject = a.subject;
      a.changes.back().first.removes = true;
      for (auto it = a.changes.rbegin(); it != a.changes.rend(); ++it) explained.changes.push_back(std::move(it->first));
      s.explained.push_back(std::move(explained));
      continue;
    }
    explained.value = deep_copy(*value);
    const bool cut = s.interpolated && a.merged_subject.size() < a.subject.size();
    explained.subject = cut ? a.merged_subject : a.subject;
    std::vector<std::pair<Change, std::uint32_t>>& changes = cut ? a.merged_changes : a.changes;
    // What the merged document keeps: the value of the layer whose slot the
    // subject has, or, for an object that merged layers, members of each
    // layer that some of them came from.
    if (const std::optional<Slot> slot = s.slot_at(explained.subject); slot && !explained.subject.empty()) {
      std::vector<bool> members;
      if (slot->child != kNoNode) members = s.member_layers(slot->child);
      bool whole_marked = false;
      for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        Change& change = it->first;
        if (change.how != Change::How::Sets) continue;
        if (slot->child != kNoNode) {
          if (members[it->second]) change.holds = Change::Holds::Members;
        } else if (!whole_marked && it->second == slot->layer) {
          change.holds = Change::Holds::Whole;
          whole_marked = true;
        }
      }
    }
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) explained.changes.push_back(std::move(it->first));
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

void append_compact_raw(std::string& out, const Value& value) {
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

void append_compact(std::string& out, const Value& value) {
  const std::size_t start = out.size();
  append_compact_raw(out, value);
  escape_reordering_in_json(out, start);
}

bool holds_reordering(const Value& value) {
  std::vector<const Value*> todo{&value};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (has_reordering(v->as_text())) return true;
    } else if (v->is_array()) {
      for (const Value& item : v->as_array()) todo.push_back(&item);
    } else if (v->is_object()) {
      for (const Entry& entry : v->as_object()) {
        if (has_reordering(entry.key.view())) return true;
        todo.push_back(&entry.value);
      }
    }
  }
  return false;
}

void append_explained(std::string& out, const Explained& explained) {
  out += shown_path(explained.path);
  if (explained.removed) {
    out += ": not in the merged document\n";
  } else {
    out += " = ";
    append_compact(out, explained.value);
    out += '\n';
  }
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
        out += "replaces `";
        out += shown_path(change.path);
        out += "` with ";
        append_compact(out, change.value);
        break;
      case Change::How::ReplacesWhole:
        out += "replaces `";
        out += shown_path(change.path);
        out += "` of ";
        out += change.replaced;
        out += " whole (--shallow) with ";
        append_compact(out, change.value);
        break;
    }
    switch (change.holds) {
      case Change::Holds::Nothing: break;
      case Change::Holds::Whole: out += "  (holds)"; break;
      case Change::Holds::Members: out += "  (holds members)"; break;
    }
    if (change.removes) out += "  (removes it)";
    out += '\n';
  }
  if (!explained.interpolated) return;
  out += "  resolved from ";
  append_compact(out, explained.held);
  out += " at ";
  out += explained.held_origin;
  out += ":\n";
  // A long resolution is cut, with a line that says how much.
  constexpr std::size_t kShownSteps = 1000;
  const std::size_t shown = std::min(explained.resolution.size(), kShownSteps);
  for (std::size_t k = 0; k < shown; ++k) {
    const ResolutionStep& step = explained.resolution[k];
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
  if (shown < explained.resolution.size()) {
    out += "    ... and ";
    append_number(out, explained.resolution.size() - shown);
    out += " more references, left out\n";
  }
}

}  // namespace velm
