// Running a compiled schema over a document: one walk, asked either for the verdict or for every violation.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/json.hpp"
#include "core/platform/platform.hpp"
#include "core/schema/compiled.hpp"
#include "core/schema/format.hpp"
#include "core/utf8.hpp"

namespace velm::schema {
namespace {

// Nested evaluations allowed before a run gives up: documents nest at most
// kMaxNesting deep, so a sane schema needs a few frames per level. The walk
// runs on a thread with a 256 MiB stack; where the platform layer cannot
// choose a thread's stack, it has the system's default (8 MiB on Linux), and
// the bound is lower in proportion.
constexpr std::size_t kMaxDepth = platform::kThreadStackChosen ? 20000 : 1000;

// A step of the instance path, and the position that orders it in the document.
struct Step {
  std::uint64_t index;  // the member's position, or the item's index
  // A view of the member's key, valid as long as the document and the schema's values are. It is
  // empty for an item.
  std::string_view key;
  // Tells finish() whether to put the key or the index into the Path. Sorting always uses `index`,
  // so object members are ordered by their position.
  bool is_key;
};

// A violation as the walk records it: a copy of the instance path at that moment and an index into
// Compiled::locations. finish() turns it into a Violation.
struct Found {
  std::vector<Step> path;
  std::uint32_t location;
  std::string message;
  std::size_t seq = 0;  // the order it was found in, among those of one place
};

// `total` counts every violation, while `found` keeps only the first `cap`. branch_reasons and
// property_names use a throwaway Sink with cap 1 and a fresh id, to learn one reason.
struct Sink {
  std::vector<Found> found;
  std::size_t total = 0;
  std::size_t cap = 0;
  std::uint32_t id = 0;  // tells the sinks of one walk apart, for the memo
};

// Verdicts of references already followed, by target and instance: a schema
// whose references fan out (anyOf of two references to the next level, and so
// on) would otherwise be evaluated once per path through the fan. A fixed
// number of slots, each keeping the latest pair that hashed to it: memory is
// bounded and a miss only costs the evaluation again. In a collecting walk, a
// pair seen before has its violations recorded already and is not walked again.
struct Memo {
  struct Slot {
    // An empty slot has a null instance, which no lookup's `&v` can match, so it never reads as a
    // hit.
    const Value* instance = nullptr;
    std::uint32_t node = kNoNode;
    std::uint32_t sink = 0;
    bool valid = false;
  };
  static constexpr std::size_t kSlots = 4096;
  std::vector<Slot> slots;

  // Only picks the slot. The caller compares all three fields to tell a hit from a pair that
  // happens to share the slot. Bits 40 to 51 of the mixed hash choose one of the 4096 slots.
  Slot& slot(std::uint32_t node, const Value* instance, std::uint32_t sink) {
    // Sized on first use, so a walk that never follows a `$ref` allocates nothing.
    if (slots.empty()) slots.resize(kSlots);
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(instance) * 0x9E3779B97F4A7C15ull;
    h ^= (std::uint64_t{node} << 32 | sink) * 0xC2B2AE3D27D4EB4Full;
    return slots[(h >> 40) & (kSlots - 1)];
  }
};

// What a schema evaluated of the instance it was applied to, for unevaluated*.
struct Annot {
  bool all_props = false;
  std::vector<bool> props;  // by member position
  bool all_items = false;
  std::size_t prefix = 0;   // items [0, prefix)
  std::vector<bool> items;  // by index, from contains

  // `n` is the object's member count, so `props` grows once, to its full size.
  void mark_prop(std::size_t i, std::size_t n) {
    if (props.size() < n) props.resize(n);
    props[i] = true;
  }
  bool prop(std::size_t i) const { return all_props || (i < props.size() && props[i]); }
  bool item(std::size_t i) const { return all_items || i < prefix || (i < items.size() && items[i]); }
  // A union of the two: flags are ORed, the prefixes take the longer one, and the bit vectors grow
  // to the longer size before marks are copied.
  void merge(const Annot& o) {
    all_props = all_props || o.all_props;
    if (props.size() < o.props.size()) props.resize(o.props.size());
    for (std::size_t i = 0; i < o.props.size(); ++i) {
      if (o.props[i]) props[i] = true;
    }
    all_items = all_items || o.all_items;
    prefix = std::max(prefix, o.prefix);
    if (items.size() < o.items.size()) items.resize(o.items.size());
    for (std::size_t i = 0; i < o.items.size(); ++i) {
      if (o.items[i]) items[i] = true;
    }
  }
};

// Datetime values are treated as strings by every keyword of the walk.
bool is_text(const Value& v) { return v.kind() == Kind::String || v.kind() == Kind::Datetime; }

// Int and UInt values always count as integers. A Float counts only when it is finite and whole,
// so 5.0 is an integer while 5.5 and inf are not.
bool is_integer(const Value& v) {
  if (v.kind() != Kind::Number) return false;
  Number n = v.as_number();
  return n.repr != Number::Repr::Float || (std::isfinite(n.f) && n.f == std::floor(n.f));
}

// Whether `types` admits the value: one mask test, the integer test only when
// `integer` is admitted without `number`.
inline bool type_allows(std::uint8_t types, const Value& v) {
  // Indexed by the Kind's value: one entry per kind, in the order Null, Bool, Number, String,
  // Datetime, Array, Object. Number maps to kNumber alone, so an integer-only type set needs the
  // test below.
  static constexpr std::uint8_t kBits[] = {kNull, kBoolean, kNumber, kString, kString, kArray, kObject};
  const std::uint8_t bits = kBits[static_cast<std::size_t>(v.kind())];
  if ((bits & types) != 0) return true;
  // For example, with only kInteger admitted, 3.0 misses the mask but passes is_integer, while 3.5
  // fails.
  return bits == kNumber && (types & kInteger) != 0 && is_integer(v);
}

// Unlike type_allows, an integral number gets both bits, so a single AND with the keyword's types
// answers either `number` or `integer`.
inline std::uint8_t type_bits(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return kNull;
    case Kind::Bool: return kBoolean;
    case Kind::Number: return is_integer(v) ? kNumber | kInteger : kNumber;
    case Kind::String:
    case Kind::Datetime: return kString;
    case Kind::Array: return kArray;
    case Kind::Object: return kObject;
  }
  return 0;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two-byte `é` counts
// once.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Escapes quotes, backslashes and control bytes in the JSON way, and writes `...` once 60 code
// points have been counted.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (n >= 60) {
      out += "...";
      break;
    }
    char c = text[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) +
                                                     std::string(1, "0123456789abcdef"[c & 15]);
    } else {
      out += c;
    }
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return out + "\"";
}

std::string value_text(const Value& v) {
  if (is_text(v)) return quoted(v.as_text());
  if (v.kind() == Kind::Number) return number_text(v.as_number());
  // Containers are written as compact JSON and cut to 57 characters plus `...`, at most 60 in all.
  std::string json = write_json(v, false);
  if (json.size() > 60) json = json.substr(0, 57) + "...";
  return json;
}

// "string \"fifty\"", "integer 5", "object": what a value is, for messages.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean true" : "boolean false";
    case Kind::Number: return (is_integer(v) ? "integer " : "number ") + number_text(v.as_number());
    case Kind::String:
    case Kind::Datetime: return "string " + quoted(v.as_text());
    case Kind::Array: return "array of " + std::to_string(v.as_array().size()) + " items";
    case Kind::Object: return "object";
  }
  return "value";
}

// Names follow the table's order, whatever the bit values: kNumber with kString gives `one of
// number or string`, and adding kNull gives `one of null, number or string`.
std::string type_names(std::uint8_t types) {
  static const std::pair<std::uint8_t, const char*> kNames[] = {
      {kNull, "null"},     {kBoolean, "boolean"}, {kObject, "object"},   {kArray, "array"},
      {kNumber, "number"}, {kString, "string"},   {kInteger, "integer"}};
  std::vector<const char*> names;
  for (const auto& [bit, name] : kNames) {
    if ((types & bit) != 0) names.push_back(name);
  }
  if (names.size() == 1) return names[0];
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// The hash equal values share: numbers by value, objects whatever their order.
std::uint64_t json_hash(const Value& v) noexcept {
  auto mix = [](std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  };
  switch (v.kind()) {
    case Kind::Null: return 1;
    case Kind::Bool: return v.as_bool() ? 2 : 3;
    case Kind::Number: {
      Number n = v.as_number();
      // Every number is hashed through its double value, so 1, 1.0 and an unsigned 1 hash alike,
      // as json_equal needs. Large integers that round to the same double collide, and
      // unique_items settles collisions with json_equal.
      double d = n.repr == Number::Repr::Int ? static_cast<double>(n.i)
                 : n.repr == Number::Repr::UInt ? static_cast<double>(n.u)
                                                : n.f;
      // -0.0 compares equal to 0, so the assignment stores +0.0 and both zeros get the same bits.
      if (d == 0) d = 0;  // -0.0
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      // The small constants XORed or seeded in (1 to 7) keep the hashes of different kinds apart.
      return mix(bits ^ 4);
    }
    case Kind::String:
    case Kind::Datetime: {
      std::uint64_t h = 1469598103934665603ull;
      for (unsigned char c : v.as_text()) h = (h ^ c) * 1099511628211ull;
      return mix(h ^ 5);
    }
    case Kind::Array: {
      std::uint64_t h = 6;
      // Items are folded in order, so `[1,2]` and `[2,1]` hash differently.
      for (const Value& item : v.as_array()) h = mix(h * 31 + json_hash(item));
      return h;
    }
    case Kind::Object: {
      std::uint64_t h = 7;
      for (const Entry& e : v.as_object()) {
        std::uint64_t k = 1469598103934665603ull;
        for (unsigned char c : e.key.view()) k = (k ^ c) * 1099511628211ull;
        // Each key is mixed with its value and the results are added. The sum does not depend on
        // member order, as json_equal ignores order too.
        h += mix(k ^ json_hash(e.value));
      }
      return mix(h);
    }
  }
  return 0;
}

// Names looked for by comparing probes rather than through the name index:
// up to this many, in objects small enough to have no index of their own.
constexpr std::size_t kProbedNames = 8;

// Probes are used only when the compiler made some for the keyword, the keyword has at most 8
// names, and the object is below Object::kIndexFrom members. Otherwise lookups go through find or
// the keyword's name index.
bool probed(const Keyword& k, const Object::Entries& entries) {
  return !k.probes.empty() && k.names.size() <= kProbedNames && entries.size() < Object::kIndexFrom;
}

// The position among the keyword's names of `key`, by its probe; SIZE_MAX when
// none (a key too long to be inline is none of these short names).
std::size_t probe_position(const Keyword& k, const Str& key) {
  // own_probe fills two words only for a key short enough to be stored inline. A name with both
  // words equal to a probe is that name.
  std::uint64_t w[2];
  if (!key.own_probe(w)) return SIZE_MAX;
  for (std::size_t i = 0; i < k.probes.size(); ++i) {
    if (((w[0] ^ k.probes[i][0]) | (w[1] ^ k.probes[i][1])) == 0) return i;
  }
  return SIZE_MAX;
}

// One Walk serves one run. It carries the instance path, the dynamic scope, the depth and the
// memo. A null sink_ means the verdict alone: keywords stop at the first failure and no message is
// built. check() and branch_reasons swap sink_ for the length of a subwalk and then put it back.
class Walk {
 public:
  Walk(const Compiled& c, Sink* sink) : c_(c), sink_(sink) {}

  bool node(std::uint32_t id, const Value& v, Annot* ann) {
    // A node without keywords is the `true` schema and passes everything.
    const Node& n = c_.nodes[id];
    if (n.keywords.empty()) return true;
    // A value of a type the node refuses fails it at once (the verdict its `type` keyword gives).
    if (sink_ == nullptr) {
      // type_allows gives the same verdict as the `type` keyword, whose own check node_body and
      // verdict_body then skip.
      if (!type_allows(n.types, v)) return false;
      // Nothing to collect, no annotations asked or kept, no dynamic reference
      // below: only the keywords' verdicts matter.
      if (ann == nullptr && !n.has_unevaluated && !n.scope_sensitive) return verdict_body(n, v);
    }
    return node_body(n, v, ann);
  }

  // kNoNode while the run stayed within kMaxDepth. Otherwise it is the location index at which the
  // limit was met, which run_is_valid and run_validate turn into text.
  std::uint32_t too_deep() const noexcept { return too_deep_; }

 private:
  // The verdict of a node's keywords, `type` already checked. The dynamic scope
  // is left as it is: no dynamic reference is reached from this node, and every
  // node that reaches one is scope-sensitive, so the scope such a reference reads
  // is the same.
  [[gnu::noinline]] bool verdict_body(const Node& n, const Value& v) {
    // Once the limit is met every node fails at once, so the walk unwinds without doing more work.
    if (too_deep_ != kNoNode) return false;
    if (depth_ >= kMaxDepth) {
      too_deep_ = n.location;
      return false;
    }
    ++depth_;
    bool ok = true;
    for (const Keyword& k : n.keywords) {
      // The commonest passing checks answered here, without the call; keyword()
      // answers the rest, and these when they would fail.
      switch (k.op) {
        case Op::Type: continue;
        case Op::Properties:
          // additional_properties() checks these members too, in its pass.
          if (k.joined && v.is_object() && probed(k, v.as_object().entries())) continue;
          break;
        case Op::MaxLength:
          // The byte count is never below the code point count, so a text within `count` bytes
          // passes without counting.
          if (!is_text(v) || v.as_text().size() <= k.count) continue;
          break;
        case Op::Minimum:
          if (v.kind() != Kind::Number) continue;
          // Only two Int values are compared here. Other representations go to keyword(), through
          // compare_numbers.
          if (const Number x = v.as_number(); x.repr == Number::Repr::Int && k.number.repr == Number::Repr::Int &&
                                              x.i >= k.number.i) {
            continue;
          }
          break;
        default: break;
      }
      if (!keyword(k, n, v, nullptr)) {
        ok = false;
        break;
      }
    }
    --depth_;
    return ok;
  }

  [[gnu::noinline]] bool node_body(const Node& n, const Value& v, Annot* ann) {
    if (too_deep_ != kNoNode) return false;
    if (depth_ >= kMaxDepth) {
      too_deep_ = n.location;
      return false;
    }
    ++depth_;
    // A resource is pushed only when it differs from the innermost one, so a run of nodes in one
    // resource adds a single scope entry. dynamic_target reads this stack from the outermost
    // entry.
    const bool pushed = scope_.empty() || scope_.back() != n.resource;
    if (pushed) scope_.push_back(n.resource);
    std::optional<Annot> local;
    Annot* a = ann;
    // A node with unevaluated keywords gathers annotations into its own local Annot, so those
    // keywords see what this node's keywords evaluated.
    if (n.has_unevaluated) a = &local.emplace();
    bool ok = true;
    for (const Keyword& k : n.keywords) {
      // Without a sink, node() has checked the type already.
      if (k.op == Op::Type && sink_ == nullptr) continue;
      if (!keyword(k, n, v, a)) {
        ok = false;
        // A collecting walk goes on after a failure to find more violations. It stops only when
        // the depth limit was met.
        if (sink_ == nullptr || too_deep_ != kNoNode) break;
      }
    }
    // Annotations are passed up only from a node that passed. A failing subschema contributes
    // none.
    if (ok && ann != nullptr && local) ann->merge(*local);
    if (pushed) scope_.pop_back();
    --depth_;
    return ok;
  }

  // A keyword's failure: its message is built only when violations are collected,
  // out of the walk's way.
  template <class Message>
  [[gnu::noinline, gnu::cold]] bool failed(const Keyword& k, const Message& message) {
    // `message` is a lambda, run only when there is a sink, so the verdict-only walk never builds
    // text.
    if (sink_ != nullptr) fail(k.location, std::string(message()));
    return false;
  }

  void fail(std::uint32_t location, std::string message) {
    if (sink_ == nullptr) return;
    ++sink_->total;
    if (sink_->found.size() < sink_->cap) {
      // `seq` is the number already kept, which gives the order of discovery. finish() uses it to
      // break ties. The whole current path is copied.
      sink_->found.push_back({path_, location, std::move(message), sink_->found.size()});
    }
  }

  // The verdict alone of a subschema, whatever this walk collects.
  bool check(std::uint32_t id, const Value& v, Annot* ann) {
    // Annotations still flow through `ann`; only the collecting is suspended.
    Sink* saved = std::exchange(sink_, nullptr);
    bool ok = node(id, v, ann);
    sink_ = saved;
    return ok;
  }

  // The path is kept only while collecting. A child never gets the caller's Annot, because
  // annotations belong to one instance location.
  bool child(std::uint32_t id, const Value& v, Step step) {
    if (sink_ != nullptr) path_.push_back(step);
    bool ok = node(id, v, nullptr);
    if (sink_ != nullptr) path_.pop_back();
    return ok;
  }

  // One line about each failing branch: its first violation, where it is below this value.
  std::string branch_reasons(const Keyword& k, const Value& v, const std::vector<std::size_t>& branches) {
    std::string out;
    std::size_t shown = 0;
    for (std::size_t b : branches) {
      if (shown == 3) {
        out += "; and " + std::to_string(branches.size() - shown) + " more";
        break;
      }
      Sink sub;
      sub.cap = 1;
      sub.id = ++sinks_;
      Sink* saved = std::exchange(sink_, &sub);
      std::size_t base = path_.size();
      // While brief_ is set, a nested anyOf or oneOf reports only its headline.
      ++brief_;  // reasons one level deep: nested branches are not explained again
      node(k.subs[b], v, nullptr);
      --brief_;
      sink_ = saved;
      out += shown == 0 ? "" : "; ";
      out += "branch " + std::to_string(b) + ": ";
      if (sub.found.empty()) {
        out += "matches";
      } else {
        const Found& f = sub.found.front();
        // Only the steps below this value are shown, as a path relative to it.
        if (f.path.size() > base) {
          Path rel;
          for (std::size_t i = base; i < f.path.size(); ++i) {
            if (f.path[i].is_key) {
              rel.emplace_back(std::string(f.path[i].key));
            } else {
              rel.emplace_back(f.path[i].index);
            }
          }
          out += "at " + display_path(rel) + ": ";
        }
        out += f.message;
        // `total` counts the branch's violations although only the first was kept.
        if (sub.total > 1) out += " (+" + std::to_string(sub.total - 1) + " more)";
      }
      ++shown;
    }
    return out;
  }

  // For `$dynamicRef`, the scope is searched from its outermost resource, and the first resource
  // declaring the anchor named `k.text` gives the target. With no such resource, or an empty
  // `k.text`, the static target k.sub stays.
  std::uint32_t dynamic_target(const Keyword& k) const {
    if (k.op == Op::DynamicRef) {
      if (k.text.empty()) return k.sub;
      for (std::uint32_t r : scope_) {
        for (const auto& [name, target] : c_.resources[r].dynamic_anchors) {
          if (name == k.text) return target;
        }
      }
      return k.sub;
    }
    // $recursiveRef: the outermost resource of the dynamic scope that is
    // recursive too, when the one it first lands on is.
    const Node& first = c_.nodes[k.sub];
    // `$recursiveRef` turns dynamic only when the resource it reaches statically has a recursive
    // anchor. Then the outermost scope entry with one and a root node wins.
    if (!c_.resources[first.resource].recursive_anchor) return k.sub;
    for (std::uint32_t r : scope_) {
      if (c_.resources[r].recursive_anchor && c_.resources[r].root_node != kNoNode) return c_.resources[r].root_node;
    }
    return k.sub;
  }

  // Every case passes a value the keyword does not apply to, such as a length bound on a number or
  // `required` on an array.
  bool keyword(const Keyword& k, const Node& n, const Value& v, Annot* a) {
    switch (k.op) {
      case Op::False:
        return failed(k, [&] { return "no value is allowed here (the schema is false), found " + describe(v); });
      case Op::Type:
        if ((type_bits(v) & k.types) != 0) return true;
        return failed(k, [&] { return "expected " + type_names(k.types) + ", found " + describe(v); });
      case Op::Const:
        if (json_equal(v, *k.value)) return true;
        return failed(k, [&] { return "expected " + value_text(*k.value) + ", found " + describe(v); });
      case Op::Enum: {
        for (const Value& allowed : k.value->as_array()) {
          if (json_equal(v, allowed)) return true;
        }
        if (sink_ != nullptr) {
          std::string list;
          const Array& all = k.value->as_array();
          // At most 8 allowed values are listed: with 10, eight are followed by `, ... (10 in
          // all)`.
          for (std::size_t i = 0; i < all.size() && i < 8; ++i) list += (i ? ", " : "") + value_text(all[i]);
          if (all.size() > 8) list += ", ... (" + std::to_string(all.size()) + " in all)";
          fail(k.location, "expected one of " + list + ", found " + describe(v));
        }
        return false;
      }
      case Op::MultipleOf:
        // is_multiple_of works on exact decimals, so 0.3 is a multiple of 0.1.
        if (v.kind() != Kind::Number || is_multiple_of(v.as_number(), k.number)) return true;
        return failed(k, [&] { return number_text(v.as_number()) + " is not a multiple of " + number_text(k.number); });
      case Op::Maximum:
        if (v.kind() != Kind::Number || compare_numbers(v.as_number(), k.number) <= 0) return true;
        return failed(k, [&] { return number_text(v.as_number()) + " is greater than the maximum " + number_text(k.number); });
      case Op::ExclusiveMaximum:
        if (v.kind() != Kind::Number || compare_numbers(v.as_number(), k.number) < 0) return true;
        return failed(k, [&] { return number_text(v.as_number()) + " is not less than the exclusive maximum " + number_text(k.number); });
      case Op::Minimum:
        if (v.kind() != Kind::Number || compare_numbers(v.as_number(), k.number) >= 0) return true;
        return failed(k, [&] { return number_text(v.as_number()) + " is less than the minimum " + number_text(k.number); });
      case Op::ExclusiveMinimum:
        if (v.kind() != Kind::Number || compare_numbers(v.as_number(), k.number) > 0) return true;
        return failed(k, [&] { return number_text(v.as_number()) + " is not greater than the exclusive minimum " +
                             number_text(k.number); });
      case Op::MaxLength:
      case Op::MinLength: {
        if (!is_text(v)) return true;
        std::string_view t = v.as_text();
        // Bytes bound the count of code points from above and from a quarter below.
        if (k.op == Op::MaxLength ? t.size() <= k.count : t.size() / 4 >= k.count) return true;
        std::size_t len = code_points(t);
        if (k.op == Op::MaxLength ? len <= k.count : len >= k.count) return true;
        return failed(k, [&] { return "a string of " + std::to_string(len) + " characters is " +
                             (k.op == Op::MaxLength ? "longer than the maximum length " : "shorter than the minimum length ") +
                             std::to_string(k.count); });
      }
      case Op::Pattern:
        // search looks for a match anywhere in the text, not across the whole of it.
        if (!is_text(v) || k.regexes[0].search(v.as_text())) return true;
        return failed(k, [&] { return quoted(v.as_text()) + " does not match the pattern " + quoted(k.text); });
      case Op::Format:
        // Only FormatCheck::Invalid fails. Any other answer, such as for a format without a check,
        // passes.
        if (!is_text(v) || check_format(k.text, v.as_text()) != FormatCheck::Invalid) return true;
        return failed(k, [&] { return quoted(v.as_text()) + " is not a valid " + k.text; });
      case Op::MaxItems:
      case Op::MinItems: {
        if (!v.is_array()) return true;
        std::size_t size = v.as_array().size();
        if (k.op == Op::MaxItems ? size <= k.count : size >= k.count) return true;
        return failed(k, [&] { return "an array of " + std::to_string(size) + " items has " +
                             (k.op == Op::MaxItems ? "more than the maximum " : "fewer than the minimum ") +
                             std::to_string(k.count); });
      }
      case Op::MaxProperties:
      case Op::MinProperties: {
        if (!v.is_object()) return true;
        std::size_t size = v.as_object().size();
        if (k.op == Op::MaxProperties ? size <= k.count : size >= k.count) return true;
        return failed(k, [&] { return "an object of " + std::to_string(size) + " properties has " +
                             (k.op == Op::MaxProperties ? "more than the maximum " : "fewer than the minimum ") +
                             std::to_string(k.count); });
      }
      case Op::UniqueItems: return unique_items(k, v);
      case Op::Required: {
        if (!v.is_object()) return true;
        // The probe path is for the verdict alone. A collecting walk needs the names to report
        // each one missing.
        if (sink_ == nullptr && probed(k, v.as_object().entries())) {
          // Each name's probe against the few keys, without a lookup per name.
          const auto& entries = v.as_object().entries();
          for (const auto& p : k.probes) {
            bool present = false;
            for (const Entry& e : entries) {
              if (e.key.matches_probe(p.data())) {
                present = true;
                break;
              }
            }
            if (!present) return false;
          }
          return true;
        }
        bool ok = true;
        for (const std::string& name : k.names) {
          // While collecting, each missing name is its own violation at the object's path.
          if (v.as_object().find(name) == nullptr) {
            ok = false;
            if (sink_ == nullptr) return false;
            fail(k.location, "missing required property " + quoted(name));
          }
        }
        return ok;
      }
      case Op::DependentRequired: {
        if (!v.is_object()) return true;
        bool ok = true;
        for (std::size_t i = 0; i < k.names.size(); ++i) {
          if (v.as_object().find(k.names[i]) == nullptr) continue;
          for (const std::string& needed : k.name_lists[i]) {
            if (v.as_object().find(needed) == nullptr) {
              ok = false;
              if (sink_ == nullptr) return false;
              fail(k.location, "missing property " + quoted(needed) + ", which property " + quoted(k.names[i]) +
                                   " requires");
            }
          }
        }
        return ok;
      }
      case Op::DependentSchemas: {
        if (!v.is_object()) return true;
        bool ok = true;
        for (std::size_t i = 0; i < k.names.size(); ++i) {
          if (v.as_object().find(k.names[i]) == nullptr) continue;
          // Each dependent schema applies to the whole object, and its annotations go into `a`.
          if (!node(k.subs[i], v, a)) {
            ok = false;
            if (sink_ == nullptr) return false;
          }
        }
        return ok;
      }
      case Op::Ref: {
        // The memo is bypassed in three cases. Annotations must be gathered each time. A temporary
        // value's address may be reused by a different value. A scope-sensitive target's verdict
        // depends on the dynamic scope as well as on the node and the instance.
        if (a != nullptr || temporary_ > 0 || c_.nodes[k.sub].scope_sensitive) return node(k.sub, v, a);
        const std::uint32_t sink = sink_ != nullptr ? sink_->id : 0;
        Memo::Slot& hit = memo_.slot(k.sub, &v, sink);
        // A hit needs node, instance and sink id to agree. In a collecting walk, the violations of
        // that pair were recorded into this sink the first time, so none are recorded again.
        if (hit.instance == &v && hit.node == k.sub && hit.sink == sink) return hit.valid;
        bool ok = node(k.sub, v, nullptr);
        // A walk cut short by the depth limit gives no real verdict, so nothing is stored.
        if (too_deep_ == kNoNode) {
          Memo::Slot& slot = memo_.slot(k.sub, &v, sink);
          slot = {&v, k.sub, sink, ok};
        }
        return ok;
      }
      case Op::DynamicRef:
      case Op::RecursiveRef:
        // Dynamic references are never memoised, since their target depends on the scope.
        return node(dynamic_target(k), v, a);
      case Op::AllOf: {
        bool ok = true;
        for (std::uint32_t s : k.subs) {
          if (!node(s, v, a)) {
            ok = false;
            if (sink_ == nullptr) return false;
          }
        }
        return ok;
      }
      case Op::AnyOf:
      case Op::OneOf: return any_or_one(k, v, a);
      case Op::Not:
        // `not` runs verdict-only, so violations inside it are never reported.
        if (!check(k.sub, v, nullptr)) return true;
        return failed(k, [&] { return "expected not to match the schema of \"not\", found " + describe(v); });
      case Op::If: {
        Annot cond;
        // The condition's annotations count only when it passes. `then` is k.sub and `else` is
        // k.sub2, each kNoNode when absent.
        if (check(k.subs[0], v, a != nullptr ? &cond : nullptr)) {
          if (a != nullptr) a->merge(cond);
          return k.sub == kNoNode || node(k.sub, v, a);
        }
        return k.sub2 == kNoNode || node(k.sub2, v, a);
      }
      case Op::Properties: return properties(k, v, a);
      case Op::PatternProperties: return pattern_properties(k, v, a);
      case Op::AdditionalProperties: return additional_properties(k, n, v, a);
      case Op::PropertyNames: return property_names(k, v);
      case Op::PrefixItems: {
        if (!v.is_array()) return true;
        const Array& items = v.as_array();
        std::size_t end = std::min(items.size(), k.subs.size());
        bool ok = true;
        for (std::size_t i = 0; i < end; ++i) {
          if (!child(k.subs[i], items[i], {i, {}, false})) {
            ok = false;
            if (sink_ == nullptr) return false;
          }
        }
        // Items [0, end) were evaluated, even when some failed.
        if (a != nullptr) a->prefix = std::max(a->prefix, end);
        return ok;
      }
      case Op::Items: {
        if (!v.is_array()) return true;
        const Array& items = v.as_array();
        bool ok = true;
        // Items are checked from index k.count on, past those that a preceding tuple keyword
        // covers.
        for (std::size_t i = k.count; i < items.size(); ++i) {
          // A container item four places ahead is requested from memory before the walk reaches
          // it.
          if (i + 4 < items.size()) prefetch_node(items[i + 4]);
          if (!child(k.sub, items[i], {i, {}, false})) {
            ok = false;
            if (sink_ == nullptr) return false;
            // Against `false`, every extra item would fail alike, so the first violation is
            // rewritten and the loop ends. With k.count 2 and 5 items, this gives one violation at
            // item 2: `at most 2 items, found 5`.
            if (c_.nodes[k.sub].keywords.size() == 1 && c_.nodes[k.sub].keywords[0].op == Op::False) {
              // One line for all the extra items.
              if (!sink_->found.empty()) sink_->found.back().message = "the array may hold at most " + std::to_string(k.count) +
                                            " items, found " + std::to_string(items.size());
              break;
            }
          }
        }
        // The annotation is set only when at least one item lay past k.count.
        if (a != nullptr && items.size() > k.count) a->all_items = true;
        return ok;
      }
      case Op::Contains: return contains(k, v, a);
      case Op::UnevaluatedItems: {
        // `a` is never null here: node_body gives every node with unevaluated keywords a local
        // Annot, and node() routes such nodes through node_body.
        if (!v.is_array() || a->all_items) return true;
        const Array& items = v.as_array();
        bool ok = true;
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (a->item(i)) continue;
          if (!child(k.sub, items[i], {i, {}, false})) {
            ok = false;
            if (sink_ == nullptr) return false;
          }
        }
        // Once this keyword has run, every item counts as evaluated for any unevaluated keyword
        // further out.
        a->all_items = true;
        return ok;
      }
      case Op::UnevaluatedProperties: {
        if (!v.is_object() || a->all_props) return true;
        const auto& entries = v.as_object().entries();
        bool ok = true;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (a->prop(i)) continue;
          // No suggestion is made: unevaluatedProperties has no list of names to draw one from.
          if (!member_check(k, entries, i, nullptr)) {
            ok = false;
            if (sink_ == nullptr) return false;
          }
        }
        a->all_props = true;
        return ok;
      }
    }
    return true;
  }

  // A member checked against a schema; against `false`, one line naming it
  // unknown, with the nearest allowed name.
  bool member_check(const Keyword& k, const Object::Entries& entries, std::size_t i, const Keyword* props) {
    const Entry& e = entries[i];
    std::size_t before = sink_ != nullptr ? sink_->total : 0;
    bool ok = child(k.sub, e.value, {i, e.key.view(), true});
    // The message is rewritten only when the member added exactly one violation and its schema is
    // just `false`. The location then moves from the `false` subschema to this keyword.
    if (!ok && sink_ != nullptr && sink_->total == before + 1 && !sink_->found.empty() &&
        c_.nodes[k.sub].keywords.size() == 1 && c_.nodes[k.sub].keywords[0].op == Op::False) {
      Found& f = sink_->found.back();
      f.location = k.location;
      f.message = "unknown property " + quoted(e.key.view());
      if (props != nullptr) {
        std::string_view best;
        std::size_t best_distance = SIZE_MAX;
        for (const std::string& name : props->names) {
          std::size_t d = edit_distance(e.key.view(), name);
          if (d < best_distance) {
            best_distance = d;
            best = name;
          }
        }
        // The nearest name is suggested only within max(2, a third of its length) edits: `colour`
        // gets `color`. On a tie, the first name listed wins.
        if (!best.empty() && best_distance <= std::max<std::size_t>(2, best.size() / 3)) {
          f.message += " (did you mean " + quoted(best) + "?)";
        }
      }
    }
    return ok;
  }

  bool properties(const Keyword& k, const Value& v, Annot* a) {
    if (!v.is_object()) return true;
    const Object& o = v.as_object();
    const auto& entries = o.entries();
    bool ok = true;
    auto one = [&](std::size_t schema_index, std::size_t member) {
      // The member is marked as evaluated whether or not it passes.
      if (a != nullptr) a->mark_prop(member, entries.size());
      if (!child(k.subs[schema_index], entries[member].value, {member, entries[member].key.view(), true})) {
        ok = false;
      }
    };
    if (sink_ == nullptr && a == nullptr && probed(k, entries)) {
      // The verdict alone: one pass over the members, each key found among the names by its probe.
      for (const Entry& e : entries) {
        std::size_t s = probe_position(k, e.key);
        if (s != SIZE_MAX && !node(k.subs[s], e.value, nullptr)) return false;
      }
      return true;
    }
    // The lookups go the cheaper way round: with 3 members and 40 names, 3 index lookups replace
    // 40 finds.
    if (!k.name_index.empty() && entries.size() < k.names.size()) {
      for (std::size_t m = 0; m < entries.size(); ++m) {
        auto it = k.name_index.find(entries[m].key.view());
        if (it == k.name_index.end()) continue;
        one(it->second, m);
        if (!ok && sink_ == nullptr) return false;
      }
    } else {
      for (std::size_t s = 0; s < k.names.size(); ++s) {
        std::size_t m = o.find_index(k.names[s]);
        if (m == Object::kAbsent) continue;
        one(s, m);
        if (!ok && sink_ == nullptr) return false;
      }
    }
    return ok;
  }

  bool pattern_properties(const Keyword& k, const Value& v, Annot* a) {
    if (!v.is_object()) return true;
    const auto& entries = v.as_object().entries();
    bool ok = true;
    for (std::size_t m = 0; m < entries.size(); ++m) {
      // Every pattern that matches a key applies, so one member can be checked against several
      // schemas and give several violations.
      for (std::size_t p = 0; p < k.regexes.size(); ++p) {
        if (!k.regexes[p].search(entries[m].key.view())) continue;
        if (a != nullptr) a->mark_prop(m, entries.size());
        if (!child(k.subs[p], entries[m].value, {m, entries[m].key.view(), true})) {
          ok = false;
          if (sink_ == nullptr) return false;
        }
      }
    }
    return ok;
  }

  bool additional_properties(const Keyword& k, const Node& n, const Value& v, Annot* a) {
    if (!v.is_object()) return true;
    const auto& entries = v.as_object().entries();
    // Both are positions in the same node's keywords, or kNoNode when the node lacks the keyword.
    const Keyword* props = k.props_keyword != kNoNode ? &n.keywords[k.props_keyword] : nullptr;
    const Keyword* patterns = k.patterns_keyword != kNoNode ? &n.keywords[k.patterns_keyword] : nullptr;
    if (sink_ == nullptr && a == nullptr && props != nullptr && props->joined && probed(*props, entries)) {
      // The verdict alone: each member against its property's schema or this one, in one pass.
      for (const Entry& e : entries) {
        std::size_t s = probe_position(*props, e.key);
        if (!node(s != SIZE_MAX ? props->subs[s] : k.sub, e.value, nullptr)) return false;
      }
      return true;
    }
    bool ok = true;
    for (std::size_t m = 0; m < entries.size(); ++m) {
      // The containers a few members on sit apart from the entries: asked for ahead.
      if (m + 4 < entries.size()) prefetch_node(entries[m + 4].value);
      std::string_view key = entries[m].key.view();
      if (props != nullptr) {
        // The same lookups as properties() uses, telling a member its properties schema covers.
        bool known = !props->probes.empty() && props->names.size() <= kProbedNames
                         ? probe_position(*props, entries[m].key) != SIZE_MAX
                     : props->name_index.empty()
                         ? std::find(props->names.begin(), props->names.end(), key) != props->names.end()
                         : props->name_index.contains(key);
        if (known) continue;
      }
      // A member matched by any pattern is left to patternProperties.
      if (patterns != nullptr &&
          std::any_of(patterns->regexes.begin(), patterns->regexes.end(), [&](const Regex& r) { return r.search(key); })) {
        continue;
      }
      if (a != nullptr) a->mark_prop(m, entries.size());
      // Without a sink, member_check's rewriting has nothing to do, so the schema is run directly.
      if (sink_ == nullptr) {
        if (!node(k.sub, entries[m].value, nullptr)) return false;
        continue;
      }
      if (!member_check(k, entries, m, props)) {
        ok = false;
        if (sink_ == nullptr) return false;
      }
    }
    return ok;
  }

  bool property_names(const Keyword& k, const Value& v) {
    if (!v.is_object()) return true;
    const auto& entries = v.as_object().entries();
    bool ok = true;
    for (std::size_t m = 0; m < entries.size(); ++m) {
      Value name = Value::string(entries[m].key.view());
      ++temporary_;  // `name` is gone after this member: its address may come back
      // The verdict comes first, so a passing name costs no sink. A failing name is walked again
      // into a cap-1 sink for one reason, and a single violation is recorded at the member's path.
      bool named = check(k.sub, name, nullptr);
      --temporary_;
      if (named) continue;
      ok = false;
      if (sink_ == nullptr) return false;
      Sink sub;
      sub.cap = 1;
      sub.id = ++sinks_;
      Sink* saved = std::exchange(sink_, &sub);
      ++temporary_;
      node(k.sub, name, nullptr);
      --temporary_;
      sink_ = saved;
      path_.push_back({m, entries[m].key.view(), true});
      fail(k.location, "the property name " + quoted(entries[m].key.view()) + " is not allowed: " +
                           (sub.found.empty() ? std::string("it breaks propertyNames") : sub.found.front().message));
      path_.pop_back();
    }
    return ok;
  }

  bool contains(const Keyword& k, const Value& v, Annot* a) {
    if (!v.is_array()) return true;
    const Array& items = v.as_array();
    std::uint64_t matches = 0;
    // Items are marked only when there is an Annot and k.flag is set.
    const bool annotate = a != nullptr && k.flag;
    // Matches must all be counted when marking, when there is a maximum (count2 below UINT64_MAX),
    // or when collecting, since the message states the count.
    const bool need_all = annotate || k.count2 != UINT64_MAX || sink_ != nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (check(k.sub, items[i], nullptr)) {
        ++matches;
        if (annotate) {
          if (a->items.size() < items.size()) a->items.resize(items.size());
          a->items[i] = true;
        }
        // With a minimum of 1 and no maximum, the verdict-only walk stops at the first matching
        // item.
        if (!need_all && matches >= k.count) return true;
      }
    }
    // A minimum of 0 lets an array with no match, or an empty one, pass.
    if (matches >= k.count && matches <= k.count2) return true;
    if (sink_ != nullptr) {
      if (matches < k.count) {
        fail(k.location, k.count == 1 ? std::string("no item matches the schema of \"contains\"")
                                      : std::to_string(matches) + " items match the schema of \"contains\", fewer than the minimum " +
                                            std::to_string(k.count));
      } else {
        fail(k.location, std::to_string(matches) + " items match the schema of \"contains\", more than the maximum " +
                             std::to_string(k.count2));
      }
    }
    return false;
  }

  bool any_or_one(const Keyword& k, const Value& v, Annot* a) {
    if (sink_ == nullptr && a == nullptr) {
      // The verdict alone: no list of branches, and those of another type passed over.
      std::size_t matched = 0;
      for (std::uint32_t s : k.subs) {
        const Node& branch = c_.nodes[s];
        // A branch with keywords whose type refuses the value would fail in node() anyway, so
        // skipping it keeps the verdict. A `true` branch is never skipped.
        if (!branch.keywords.empty() && !type_allows(branch.types, v)) continue;
        if (!node(s, v, nullptr)) {
          if (too_deep_ != kNoNode) return false;
          continue;
        }
        if (k.op == Op::AnyOf) return true;
        // oneOf fails as soon as a second branch matches.
        if (++matched > 1) return false;
      }
      return matched == 1;
    }
    std::vector<std::size_t> passed, failed;
    for (std::size_t b = 0; b < k.subs.size(); ++b) {
      Annot branch;
      // Branches run verdict-only even while collecting: branch_reasons explains the failures
      // afterwards. When annotating, every passing branch's annotations are merged, so anyOf does
      // not stop early then.
      if (check(k.subs[b], v, a != nullptr ? &branch : nullptr)) {
        passed.push_back(b);
        if (a != nullptr) a->merge(branch);
        if (k.op == Op::AnyOf && a == nullptr) return true;
        // oneOf stops at a second match only when there is no sink, which needs the full list of
        // matching branches.
        if (k.op == Op::OneOf && passed.size() > 1 && sink_ == nullptr) return false;
      } else {
        failed.push_back(b);
      }
      if (too_deep_ != kNoNode) return false;
    }
    if (k.op == Op::AnyOf ? !passed.empty() : passed.size() == 1) return true;
    if (sink_ != nullptr) {
      const char* name = k.op == Op::AnyOf ? "anyOf" : "oneOf";
      if (passed.empty()) {
        std::string head = "matches none of the " + std::to_string(k.subs.size()) + " branches of " + name;
        // Inside another branch's explanation only the headline is given, so reasons do not nest.
        fail(k.location, brief_ > 0 ? head : head + ": " + branch_reasons(k, v, failed));
      } else {
        std::string list;
        for (std::size_t i = 0; i < passed.size(); ++i) list += (i ? ", " : "") + std::to_string(passed[i]);
        fail(k.location, "matches " + std::to_string(passed.size()) + " branches of oneOf (" + list +
                             "), but must match exactly one");
      }
    }
    return false;
  }

  // Items are sorted by hash, and only items with equal hashes are compared with json_equal, for n
  // log n work instead of all pairs. The first equal pair found in hash order is reported, with
  // its lower index first.
  bool unique_items(const Keyword& k, const Value& v) {
    if (!v.is_array()) return true;
    const Array& items = v.as_array();
    if (items.size() < 2) return true;
    std::vector<std::pair<std::uint64_t, std::size_t>> hashed;
    hashed.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) hashed.emplace_back(json_hash(items[i]), i);
    std::sort(hashed.begin(), hashed.end());
    for (std::size_t i = 0; i < hashed.size(); ++i) {
      for (std::size_t j = i + 1; j < hashed.size() && hashed[j].first == hashed[i].first; ++j) {
        if (json_equal(items[hashed[i].second], items[hashed[j].second])) {
          std::size_t x = std::min(hashed[i].second, hashed[j].second), y = std::max(hashed[i].second, hashed[j].second);
          return failed(k, [&] { return "items " + std::to_string(x) + " and " + std::to_string(y) + " are equal, but items must be unique"; });
        }
      }
    }
    return true;
  }

  const Compiled& c_;
  Sink* sink_;
  // Kept up to date only while collecting, as that is when violations copy it.
  std::vector<Step> path_;
  // Resource indices of the dynamic scope, outermost first.
  std::vector<std::uint32_t> scope_;
  std::size_t depth_ = 0;
  std::uint32_t too_deep_ = kNoNode;
  Memo memo_;
  // Starts at the id run_validate gives its own sink, so the throwaway sinks get 2 and up, and 0
  // stands for no sink in the memo.
  std::uint32_t sinks_ = 1;
  int temporary_ = 0;  // inside a value made for the walk (a property name)
  int brief_ = 0;      // inside the explanation of a branch
};

}  // namespace

bool json_equal(const Value& a, const Value& b) noexcept {
  // A Datetime compares as the string it holds.
  Kind ka = a.kind() == Kind::Datetime ? Kind::String : a.kind();
  Kind kb = b.kind() == Kind::Datetime ? Kind::String : b.kind();
  if (ka != kb) return false;
  switch (ka) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    // Numbers compare by value across representations, so 1 equals 1.0.
    case Kind::Number: return compare_numbers(a.as_number(), b.as_number()) == 0;
    case Kind::String:
    case Kind::Datetime: return a.as_text() == b.as_text();
    case Kind::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      // Equal sizes, and every key of x found in y with an equal value, mean equal objects,
      // whatever the member order.
      if (x.size() != y.size()) return false;
      for (const Entry& e : x) {
        const Value* other = y.find(e.key.view());
        if (other == nullptr || !json_equal(e.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

int sign(double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// A float against a signed integer, exactly.
int compare_float_int(double f, std::int64_t i) {
  // A float below -2^63 is below every int64, and one at or above 2^63 is above every int64. In
  // between, the whole part fits in an int64, so the whole parts compare exactly and the fraction
  // decides ties. For example, -2.5 against -2 gives whole -2, equal, then fraction -0.5, so -1.
  if (f < -9223372036854775808.0) return -1;
  if (f >= 9223372036854775808.0) return 1;
  double whole = std::trunc(f);
  auto t = static_cast<std::int64_t>(whole);
  if (t != i) return t < i ? -1 : 1;
  return sign(f - whole);
}

int compare_float_uint(double f, std::uint64_t u) {
  // Takes a UInt to be at least 2^63, as compare_numbers assumes, so any float below that is
  // smaller.
  if (f < 9223372036854775808.0) return -1;
  if (f >= 18446744073709551616.0) return 1;
  double whole = std::trunc(f);
  auto t = static_cast<std::uint64_t>(whole);
  if (t != u) return t < u ? -1 : 1;
  return sign(f - whole);
}

// A number as digits times a power of ten: exact for integers, and for floats
// the shortest decimal that reads back as the same float (what the text said).
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

// Gives the magnitude only: the sign plays no part in divisibility.
Decimal decimal_of(Number n) {
  // Subtracting from 0 as unsigned also handles INT64_MIN.
  if (n.repr == Number::Repr::Int) return {n.i < 0 ? 0 - static_cast<std::uint64_t>(n.i) : static_cast<std::uint64_t>(n.i), 0};
  if (n.repr == Number::Repr::UInt) return {n.u, 0};
  FloatDigits fd = float_digits(std::fabs(n.f));
  std::uint64_t d = 0;
  for (int i = 0; i < fd.count; ++i) d = d * 10 + static_cast<std::uint64_t>(fd.digits[i] - '0');
  // The digits d.ddd times 10^exponent become an integer times a power of ten: 0.25 gives digits
  // 25 and exponent -2.
  return {d, fd.exponent - fd.count + 1};
}

// Adds without overflowing 64 bits, where x + y could exceed 2^64.
std::uint64_t add_mod(std::uint64_t x, std::uint64_t y, std::uint64_t m) {
  // x, y < m
  return x >= m - y ? x - (m - y) : x + y;
}

}  // namespace

int compare_numbers(Number a, Number b) noexcept {
  using R = Number::Repr;
  if (a.repr == R::Float && b.repr == R::Float) return a.f < b.f ? -1 : a.f > b.f ? 1 : 0;
  if (a.repr == R::Float) return b.repr == R::Int ? compare_float_int(a.f, b.i) : compare_float_uint(a.f, b.u);
  if (b.repr == R::Float) return -compare_numbers(b, a);
  if (a.repr == R::Int && b.repr == R::Int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  if (a.repr == R::UInt && b.repr == R::UInt) return a.u < b.u ? -1 : a.u > b.u ? 1 : 0;
  return a.repr == R::Int ? -1 : 1;  // every UInt is above every Int
}

// Exact on the decimals: 7.5 against 0.5 compares 75 with 5 at one power of ten, and passes.
bool is_multiple_of(Number value, Number divisor) noexcept {
  if (value.repr == Number::Repr::Float && !std::isfinite(value.f)) return false;
  Decimal v = decimal_of(value);
  Decimal d = decimal_of(divisor);
  // Zero is a multiple of anything. A zero divisor admits only zero.
  if (v.digits == 0) return true;
  if (d.digits == 0) return false;
  if (v.exponent >= d.exponent) {
    // d.digits divides v.digits * 10^(v.exponent - d.exponent)?
    std::uint64_t r = v.digits % d.digits;
    // Multiplies the remainder by ten, one power at a time, through ten modular additions to stay
    // within 64 bits. It stops as soon as the remainder reaches 0. For example, 4 against 0.8: 4
    // mod 8 is 4, and one step gives 40 mod 8 = 0.
    for (int i = 0; i < v.exponent - d.exponent && r != 0; ++i) {
      std::uint64_t t = 0;
      for (int j = 0; j < 10; ++j) t = add_mod(t, r, d.digits);
      r = t;
    }
    return r == 0;
  }
  std::uint64_t x = v.digits;
  // The value has fewer decimal places than the divisor, so its trailing digits must be zeros: 0.5
  // against 2 leaves digit 5 and fails.
  for (int i = 0; i < d.exponent - v.exponent; ++i) {
    if (x % 10 != 0) return false;
    x /= 10;
  }
  return x % d.digits == 0;
}

std::string number_text(Number n) {
  switch (n.repr) {
    case Number::Repr::Int: return std::to_string(n.i);
    case Number::Repr::UInt: return std::to_string(n.u);
    case Number::Repr::Float: break;
  }
  if (!std::isfinite(n.f)) return n.f != n.f ? "nan" : n.f > 0 ? "inf" : "-inf";
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, n.f);
  std::string s(buf, r.ptr);
  // to_chars writes the shortest text that reads back as the same float. `.0` is added when it has
  // no point or exponent, so 5.0 is written `5.0`, apart from the integer 5.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

namespace {

Report finish(const Compiled& c, Sink& sink) {
  // Document order: by the positions along each path, a value before what lies inside it.
  // (A plain sort with the order found as the last key: the stable one takes a
  // buffer that clang's fuzz build refuses as deprecated.)
  std::sort(sink.found.begin(), sink.found.end(), [](const Found& x, const Found& y) {
    // Paths are compared by position along their common prefix: member positions and item indices.
    // Then a shorter path comes first, so a value's own violations come before those inside it,
    // and equal paths keep the order found.
    std::size_t n = std::min(x.path.size(), y.path.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (x.path[i].index != y.path[i].index) return x.path[i].index < y.path[i].index;
    }
    if (x.path.size() != y.path.size()) return x.path.size() < y.path.size();
    return x.seq < y.seq;
  });
  Report report;
  report.total = sink.total;
  report.violations.reserve(sink.found.size());
  for (Found& f : sink.found) {
    Violation v;
    v.path.reserve(f.path.size());
    for (const Step& s : f.path) {
      if (s.is_key) {
        v.path.emplace_back(std::string(s.key));
      } else {
        v.path.emplace_back(s.index);
      }
    }
    // The location index becomes its text, such as `FILE#/properties/port/maximum`.
    v.schema_location = c.locations[f.location];
    v.message = std::move(f.message);
    report.violations.push_back(std::move(v));
  }
  return report;
}

}  // namespace

bool run_is_valid(const Compiled& c, const Value& doc, std::string* too_deep_at) {
  Walk walk(c, nullptr);
  bool ok = walk.node(c.root, doc, nullptr);
  // `too_deep_at` is written only when the limit was met, so the caller must pass a valid pointer.
  if (walk.too_deep() != kNoNode) *too_deep_at = c.locations[walk.too_deep()];
  return ok;
}

Report run_validate(const Compiled& c, const Value& doc, std::string* too_deep_at) {
  Sink sink;
  // Uses id 1, the value sinks_ starts from, so no throwaway sink shares it.
  sink.cap = c.options.max_violations;
  sink.id = 1;
  Walk walk(c, &sink);
  // The walk's own verdict is not used here: the Report's `total` gives validity.
  walk.node(c.root, doc, nullptr);
  if (walk.too_deep() != kNoNode) *too_deep_at = c.locations[walk.too_deep()];
  return finish(c, sink);
}

}  // namespace velm::schema
