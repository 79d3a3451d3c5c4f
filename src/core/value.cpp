#include "core/value.hpp"
#include "core/platform/platform.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

namespace velm {

const char* kind_name(Kind kind) noexcept {
  static constexpr const char* kNames[] = {"null",   "bool",  "number", "string",
                                           "datetime", "array", "object"};
  return kNames[static_cast<std::size_t>(kind)];
}

void Str::assign_heap(std::string_view text) {
  char* p = static_cast<char*>(doc_alloc(text.size()));
  std::memcpy(p, text.data(), text.size());
  std::memcpy(raw_, &p, sizeof p);
  std::uint64_t word = static_cast<std::uint64_t>(text.size()) | (std::uint64_t{kHeapBit} << 56);
  std::memcpy(raw_ + 8, &word, sizeof word);
}

void Value::set_heap_text(Tag text_tag, std::string_view text) {
  Str s;
  s.assign_heap(text);
  std::memcpy(bytes_, s.raw_, sizeof bytes_);
  std::memset(s.raw_, 0, sizeof s.raw_);  // the buffer now belongs to this value
  bytes_[15] = static_cast<unsigned char>(bytes_[15] | static_cast<unsigned char>(text_tag));
}

Value Value::array(Array items) {
  NodeStorage<Array> node;
  return array(node, std::move(items));
}

Value Value::array(NodeStorage<Array>& node, Array items) noexcept {
  Value v;
  v.set_words(reinterpret_cast<std::uintptr_t>(new (node.release()) Array(std::move(items))), tag_word(Tag::Array));
  return v;
}

Value Value::object(NodeStorage<Object>& node, Object obj) noexcept {
  Value v;
  v.set_words(reinterpret_cast<std::uintptr_t>(new (node.release()) Object(std::move(obj))), tag_word(Tag::Object));
  return v;
}

Value Value::object() { return object(Object()); }

Value Value::object(Object obj) {
  NodeStorage<Object> node;
  return object(node, std::move(obj));
}

Str Value::take_str() noexcept {
  Str s;
  std::memcpy(s.raw_, bytes_, sizeof bytes_);
  s.raw_[15] &= Str::kHeapBit;
  std::memset(bytes_, 0, sizeof bytes_);
  return s;
}

// A tree is freed without recursion or a stack of its own, whatever its depth:
// the walk goes down through the last element of each container, and the slot
// it went down through holds the way back up (the words of the container
// above, never destroyed as a value) until the container below is empty and
// freed. Elements are taken off the back, so a container's size says where
// the walk stands in it.
void Value::release() noexcept {
  // Inside a document arena all of a tree's memory goes with the arena.
  if (in_document_arena()) return;
  if (tag() == Tag::Array || tag() == Tag::Object) {
    std::uint64_t lo, hi;  // the container being emptied
    std::memcpy(&lo, bytes_, 8);
    std::memcpy(&hi, bytes_ + 8, 8);
    std::uint64_t up_lo = 0, up_hi = 0;  // the one above it; none at first
    auto last_of = [](std::uint64_t node_lo, std::uint64_t node_hi) -> Value* {
      if (static_cast<Tag>(node_hi >> 56) == Tag::Array) {
        Array* arr = reinterpret_cast<Array*>(static_cast<std::uintptr_t>(node_lo));
        return arr->empty() ? nullptr : &arr->back();
      }
      Object* obj = reinterpret_cast<Object*>(static_cast<std::uintptr_t>(node_lo));
      return obj->empty() ? nullptr : &obj->entries().back().value;
    };
    auto drop_last = [](std::uint64_t node_lo, std::uint64_t node_hi) noexcept {
      if (static_cast<Tag>(node_hi >> 56) == Tag::Array) {
        reinterpret_cast<Array*>(static_cast<std::uintptr_t>(node_lo))->pop_back();
      } else {
        reinterpret_cast<Object*>(static_cast<std::uintptr_t>(node_lo))->entries().pop_back();
      }
    };
    for (;;) {
      if (Value* last = last_of(lo, hi)) {
        if (last->tag() != Tag::Array && last->tag() != Tag::Object) {
          drop_last(lo, hi);
          continue;
        }
        // Down: the last element's slot keeps the way back.
        std::uint64_t down_lo, down_hi;
        std::memcpy(&down_lo, last->bytes_, 8);
        std::memcpy(&down_hi, last->bytes_ + 8, 8);
        last->set_words(up_lo, up_hi);
        up_lo = std::exchange(lo, down_lo);
        up_hi = std::exchange(hi, down_hi);
        continue;
      }
      if (static_cast<Tag>(hi >> 56) == Tag::Array) {
        Array* arr = reinterpret_cast<Array*>(static_cast<std::uintptr_t>(lo));
        arr->~Array();
        doc_free(arr);
      } else {
        Object* obj = reinterpret_cast<Object*>(static_cast<std::uintptr_t>(lo));
        obj->~Object();
        doc_free(obj);
      }
      if (up_hi == 0) return;
      // Up: the slot that kept the way is emptied and dropped.
      lo = up_lo;
      hi = up_hi;
      Value* way = last_of(lo, hi);
      std::memcpy(&up_lo, way->bytes_, 8);
      std::memcpy(&up_hi, way->bytes_ + 8, 8);
      way->set_words(0, 0);
      drop_last(lo, hi);
    }
  }
  switch (tag()) {
    case Tag::String:
    case Tag::Datetime:
      if (bytes_[15] & Str::kHeapBit) {
        char* p;
        std::memcpy(&p, bytes_, sizeof p);
        doc_free(p);
      }
      break;
    default: break;
  }
}

// The same node, apart from the members of containers: the same tag and
// scalar or text, or the same number of elements and, for objects, the same
// keys in the same order.
bool Value::same_node(const Value& other) const noexcept {
  if (tag() != other.tag()) return false;
  switch (tag()) {
    case Tag::Null: return true;
    case Tag::Bool: return payload_.b == other.payload_.b;
    case Tag::Int: return payload_.i == other.payload_.i;
    case Tag::UInt: return payload_.u == other.payload_.u;
    case Tag::Float:
      // Structural equality: NaN equals NaN, and -0.0 differs from 0.0.
      return std::memcmp(&payload_.f, &other.payload_.f, sizeof(double)) == 0 ||
             (std::isnan(payload_.f) && std::isnan(other.payload_.f));
    case Tag::String:
    case Tag::Datetime: return text_view() == other.text_view();
    case Tag::Array: return payload_.arr->size() == other.payload_.arr->size();
    case Tag::Object: {
      const auto& a = payload_.obj->entries();
      const auto& b = other.payload_.obj->entries();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].key == b[i].key)) return false;
      }
      return true;
    }
  }
  return false;
}

// Containers are compared member by member with a stack of the containers
// entered, not by recursion: documents may nest kMaxNesting deep.
bool Value::operator==(const Value& other) const noexcept {
  if (!same_node(other)) return false;
  if (tag() != Tag::Array && tag() != Tag::Object) return true;
  struct Pair {
    const Value* a;
    const Value* b;
    std::size_t next;
  };
  // At most kMaxNesting entries of 24 bytes (out of memory for them ends the
  // process, as for any allocation in a noexcept function).
  std::vector<Pair> open;
  open.push_back({this, &other, 0});
  while (!open.empty()) {
    Pair& top = open.back();
    const bool array = top.a->tag() == Tag::Array;
    const std::size_t n = array ? top.a->payload_.arr->size() : top.a->payload_.obj->size();
    if (top.next == n) {
      open.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const Value& x = array ? (*top.a->payload_.arr)[i] : top.a->payload_.obj->entries()[i].value;
    const Value& y = array ? (*top.b->payload_.arr)[i] : top.b->payload_.obj->entries()[i].value;
    if (!x.same_node(y)) return false;
    if (x.tag() == Tag::Array || x.tag() == Tag::Object) open.push_back({&x, &y, 0});
  }
  return true;
}

// ---- Object ----------------------------------------------------------------

namespace {

// Drawn at load time, before the initialisers of ordinary priority, so that no
// object can be indexed under another key first; read without a guard after.
__attribute__((init_priority(101))) const HashKey process_key = [] {
  // Should the system give no randomness at all, the key stays fixed: lookups
  // are still exact, only no longer safe from crafted keys.
  HashKey key{};
  (void)platform::random_bytes(&key, sizeof key);
  return key;
}();

// A key short enough to be inline is hashed from the sixteen bytes of that
// form (see Str::make_probe), a longer one from its text. A text has only one
// of the two forms, so a key and a looked-up text always agree.
inline std::uint64_t hash_probe(const std::uint64_t probe[2], const HashKey& secret) noexcept {
  return sip_hash<1, 3>(probe[0], probe[1], secret);
}

inline std::uint64_t hash_long(std::string_view key, const HashKey& secret) noexcept {
  return sip_hash<1, 3>(key, secret);
}

inline std::uint64_t hash_probe(const std::uint64_t probe[2]) noexcept { return hash_probe(probe, process_key); }
inline std::uint64_t hash_long(std::string_view key) noexcept { return hash_long(key, process_key); }

inline std::uint64_t hash_str(const Str& key) noexcept {
  std::uint64_t probe[2];
  return key.own_probe(probe) ? hash_probe(probe) : hash_long(key.view());
}

// Slots for an index of `n` entries: a power of two, at most half of them used.
std::size_t slots_for(std::size_t n) noexcept {
  std::size_t cap = 64;
  while (cap < n * 2) cap <<= 1;
  return cap;
}

// How many keys are hashed and asked for ahead of their lookup.
constexpr std::size_t kAhead = 8;

// Calls step(i, hash of entries[i].key) for i in [from, to), in order. Each
// key is hashed and its home slot asked for kAhead steps before its turn, so
// that the cache misses of consecutive steps overlap instead of following one
// another: in an index of a million keys nearly every lookup misses. A step
// may overwrite entries up to its own, never those after it.
template <class Step>
inline void pipelined(const std::uint32_t* slots, std::size_t mask, const Entry* entries, std::size_t from,
                      std::size_t to, Step step) {
  std::uint64_t hashes[kAhead];
  auto ask = [&](std::size_t j) {
    const std::uint64_t h = hash_str(entries[j].key);
    hashes[j % kAhead] = h;
    __builtin_prefetch(slots + (h & mask));
  };
  for (std::size_t j = from; j < to && j < from + kAhead; ++j) ask(j);
  for (std::size_t i = from; i < to; ++i) {
    const std::uint64_t h = hashes[i % kAhead];
    if (i + kAhead < to) ask(i + kAhead);
    step(i, h);
  }
}

// Puts positions [from, to) into the slots; their keys are unique and absent.
void fill_slots(std::uint32_t* slots, std::size_t mask, const Entry* entries, std::size_t from, std::size_t to) {
  pipelined(slots, mask, entries, from, to, [slots, mask](std::size_t i, std::uint64_t h) {
    std::size_t slot = h & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = static_cast<std::uint32_t>(i + 1);
  });
}

// Puts positions [0, n) into the slots, given their keys' hashes; the keys are
// unique. The home slots are asked for ahead, as in pipelined.
void fill_slots(std::uint32_t* slots, std::size_t mask, const std::uint64_t* hashes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(slots + (hashes[i + kAhead] & mask));
    std::size_t slot = hashes[i] & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

}  // namespace

const HashKey& process_hash_key() noexcept { return process_key; }

std::uint64_t key_hash(std::string_view key, const HashKey& secret) noexcept {
  std::uint64_t probe[2];
  return Str::make_probe(key, probe) ? hash_probe(probe, secret) : hash_long(key, secret);
}

std::size_t Object::find_index(std::string_view key) const noexcept {
  std::uint64_t probe[2];
  return find_probed(key, Str::make_probe(key, probe) ? probe : nullptr);
}

std::size_t Object::find_index(const Str& key) const noexcept {
  std::uint64_t probe[2];
  return find_probed(key.view(), key.own_probe(probe) ? probe : nullptr);
}

std::size_t Object::find_probed(std::string_view key, const std::uint64_t* probe) const noexcept {
  if (index_.empty()) {
    const std::size_t n = entries_.size();
    if (probe != nullptr) {
      for (std::size_t i = 0; i < n; ++i) {
        if (entries_[i].key.matches_probe(probe)) return i;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (entries_[i].key.view() == key) return i;
      }
    }
    return kAbsent;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = (probe != nullptr ? hash_probe(probe) : hash_long(key)) & mask;; slot = (slot + 1) & mask) {
    std::uint32_t pos = index_[slot];
    if (pos == 0) return kAbsent;
    const Str& candidate = entries_[pos - 1].key;
    if (probe != nullptr ? candidate.matches_probe(probe) : candidate.view() == key) return pos - 1;
  }
}

std::size_t Object::find_hashed(const Str& key, std::uint64_t hash) const noexcept {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    std::uint32_t pos = index_[slot];
    if (pos == 0) return kAbsent;
    if (entries_[pos - 1].key == key) return pos - 1;
  }
}

void Object::find_indices(std::span<const Entry> keys, std::size_t* out) const noexcept {
  if (index_.empty()) {
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = find_index(keys[i].key);
    return;
  }
  pipelined(index_.data(), index_.size() - 1, keys.data(), 0, keys.size(),
            [this, keys, out](std::size_t i, std::uint64_t h) { out[i] = find_hashed(keys[i].key, h); });
}

Value* Object::find(std::string_view key) noexcept {
  std::size_t i = find_index(key);
  return i == kAbsent ? nullptr : &entries_[i].value;
}

void Object::build_index() {
  const std::size_t cap = slots_for(entries_.size());
  index_.assign(cap, 0);
  fill_slots(index_.data(), cap - 1, entries_.data(), 0, entries_.size());
}

Value& Object::append_new(Str key, Value value) {
  entries_.push_back(Entry{std::move(key), std::move(value)});
  if (!index_.empty()) {
    if (entries_.size() * 2 > index_.size()) {
      build_index();
    } else {
      fill_slots(index_.data(), index_.size() - 1, entries_.data(), entries_.size() - 1, entries_.size());
    }
  } else if (entries_.size() >= kIndexFrom) {
    build_index();
  }
  return entries_.back().value;
}

Value& Object::insert(std::string_view key, Value value) {
  std::size_t i = find_index(key);
  if (i != kAbsent) {
    entries_[i].value = std::move(value);
    return entries_[i].value;
  }
  return append_new(Str(key), std::move(value));
}

Value& Object::insert(Str key, Value value) {
  std::size_t i = find_index(key);
  if (i != kAbsent) {
    entries_[i].value = std::move(value);
    return entries_[i].value;
  }
  return append_new(std::move(key), std::move(value));
}

void Object::append_new_all(std::span<Entry> entries) {
  const std::size_t from = entries_.size();
  const std::size_t to = from + entries.size();
  // A little room to spare: a large block is mapped whole when it is allocated.
  if (entries_.capacity() < to) entries_.reserve(std::max(to, entries_.capacity() + entries_.capacity() / 8));
  for (Entry& e : entries) entries_.push_back(std::move(e));
  if (index_.empty() ? to >= kIndexFrom : to * 2 > index_.size()) {
    build_index();
  } else if (!index_.empty()) {
    fill_slots(index_.data(), index_.size() - 1, entries_.data(), from, to);
  }
}

Object Object::from_unique(Entries entries, const KeyIndex& index) {
  if (index.count_ != entries.size() || index.slots_.empty()) return from_unique(std::move(entries));
  Object obj;
  obj.entries_ = std::move(entries);
  obj.index_.assign(index.slots_.begin(), index.slots_.end());
  return obj;
}

Object Object::from_unique(Entries entries) {
  Object obj;
  obj.entries_ = std::move(entries);
  if (obj.entries_.size() >= kIndexFrom) obj.build_index();
  return obj;
}

Object::Entries Object::take_entries() noexcept {
  index_.clear();
  return std::move(entries_);
}

std::size_t KeyIndex::add(Entry* entries, std::size_t n) {
  if (n <= count_) return n;
  if (const std::size_t need = slots_for(n); slots_.size() < need) {
    slots_.assign(need, 0);
    // From the hashes kept, not the keys: a key is hashed once however often
    // the index grows.
    fill_slots(slots_.data(), need - 1, hashes_.data(), count_);
  }
  hashes_.reserve(n);
  std::uint32_t* slots = slots_.data();
  const std::size_t mask = slots_.size() - 1;
  std::size_t kept = count_;
  pipelined(slots, mask, entries, count_, n, [&](std::size_t i, std::uint64_t h) {
    for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t pos = slots[slot];
      if (pos == 0) {
        if (kept != i) entries[kept] = std::move(entries[i]);
        slots[slot] = static_cast<std::uint32_t>(++kept);
        hashes_.push_back(h);
        return;
      }
      if (entries[pos - 1].key == entries[i].key) {
        entries[pos - 1].value = std::move(entries[i].value);
        return;
      }
    }
  });
  count_ = kept;
  return kept;
}

namespace {

// A copy of a scalar or string, or an empty container with room for the
// elements of `v`.
Value copy_node(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(v.as_bool());
    case Kind::Number: return Value(v.as_number());
    case Kind::String: return Value::string(v.as_text());
    case Kind::Datetime: return Value::datetime(v.as_text());
    case Kind::Array: {
      Array items;
      items.reserve(v.as_array().size());
      return Value::array(std::move(items));
    }
    case Kind::Object: {
      Object obj;
      obj.reserve(v.as_object().size());
      return Value::object(std::move(obj));
    }
  }
  return Value();
}

}  // namespace

// Top down, with a stack of the containers being filled rather than recursion:
// documents may nest kMaxNesting deep. Each container has room for all its
// elements before the first goes in, so an element once placed stays put.
Value deep_copy(const Value& v) {
  Value root = copy_node(v);
  if (!v.is_array() && !v.is_object()) return root;
  struct Open {
    const Value* from;
    Value* to;
    std::size_t next;
  };
  std::vector<Open> open;
  open.push_back({&v, &root, 0});
  while (!open.empty()) {
    Open& top = open.back();
    const Value& from = *top.from;
    Value* placed;
    const Value* source;
    if (from.is_array()) {
      const Array& items = from.as_array();
      if (top.next == items.size()) {
        open.pop_back();
        continue;
      }
      source = &items[top.next++];
      Array& to = top.to->as_array();
      to.push_back(copy_node(*source));
      placed = &to.back();
    } else {
      const Object::Entries& entries = from.as_object().entries();
      if (top.next == entries.size()) {
        open.pop_back();
        continue;
      }
      const Entry& e = entries[top.next++];
      source = &e.value;
      placed = &top.to->as_object().append_new(e.key, copy_node(e.value));
    }
    if ((source->is_array() && !source->as_array().empty()) || (source->is_object() && !source->as_object().empty())) {
      open.push_back({source, placed, 0});
    }
  }
  return root;
}

}  // namespace velm
