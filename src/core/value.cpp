#include "core/value.hpp"
#include "core/entropy.hpp"

#include <algorithm>
#include <cmath>
#include <new>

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

namespace {

// Freeing a tree recurses through the element destructors. Past kDeferFrom levels
// the containers are parked on a list that the outermost destroy empties level by
// level, so freeing never needs more stack than kDeferFrom frames, however deep.
constexpr int kDeferFrom = 200;
thread_local int destroy_depth = 0;
thread_local std::vector<Value>* deferred = nullptr;

}  // namespace

void Value::release() noexcept {
  // Inside a document arena all of a tree's memory goes with the arena.
  if (in_document_arena()) return;
  if (tag() == Tag::Array || tag() == Tag::Object) {
    if (destroy_depth >= kDeferFrom && deferred != nullptr) {
      deferred->push_back(std::move(*this));
      return;
    }
    std::vector<Value> parked;
    std::vector<Value>* outer = deferred;
    bool outermost = deferred == nullptr;
    if (outermost) deferred = &parked;
    ++destroy_depth;
    if (tag() == Tag::Array) {
      payload_.arr->~Array();
      doc_free(payload_.arr);
    } else {
      payload_.obj->~Object();
      doc_free(payload_.obj);
    }
    --destroy_depth;
    if (outermost) {
      int saved = destroy_depth;
      destroy_depth = 0;
      while (!parked.empty()) {
        Value last = std::move(parked.back());
        parked.pop_back();
      }
      destroy_depth = saved;
      deferred = outer;
    }
    return;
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

bool Value::operator==(const Value& other) const noexcept {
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
    case Tag::Array: return *payload_.arr == *other.payload_.arr;
    case Tag::Object: {
      const auto& a = payload_.obj->entries();
      const auto& b = other.payload_.obj->entries();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].key == b[i].key) || !(a[i].value == b[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- Object ----------------------------------------------------------------

namespace {

// Drawn at load time, before the initialisers of ordinary priority, so that no
// object can be indexed under another key first; read without a guard after.
__attribute__((init_priority(101))) const HashKey process_key = [] {
  HashKey key;
  fill_random(&key, sizeof key);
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

Value deep_copy(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(v.as_bool());
    case Kind::Number: return Value(v.as_number());
    case Kind::String: return Value::string(v.as_text());
    case Kind::Datetime: return Value::datetime(v.as_text());
    case Kind::Array: {
      Array items;
      items.reserve(v.as_array().size());
      for (const Value& item : v.as_array()) items.push_back(deep_copy(item));
      return Value::array(std::move(items));
    }
    case Kind::Object: {
      Object obj;
      obj.reserve(v.as_object().size());
      for (const Entry& e : v.as_object()) obj.append_new(e.key, deep_copy(e.value));
      return Value::object(std::move(obj));
    }
  }
  return Value();
}

}  // namespace velm
