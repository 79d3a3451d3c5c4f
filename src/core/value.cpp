#include "core/value.hpp"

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

inline std::uint64_t hash_key(std::string_view key) noexcept {
  // FNV-1a over 8-byte words, then a final mix: short keys dominate, and this
  // costs a few cycles per word.
  std::uint64_t h = 0xcbf29ce484222325ull ^ key.size();
  const char* p = key.data();
  std::size_t n = key.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

}  // namespace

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
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    std::uint32_t pos = index_[slot];
    if (pos == 0) return kAbsent;
    const Str& candidate = entries_[pos - 1].key;
    if (probe != nullptr ? candidate.matches_probe(probe) : candidate.view() == key) return pos - 1;
  }
}

Value* Object::find(std::string_view key) noexcept {
  std::size_t i = find_index(key);
  return i == kAbsent ? nullptr : &entries_[i].value;
}

void Object::index_add(std::size_t pos) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash_key(entries_[pos].key.view()) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(pos + 1);
}

void Object::build_index() {
  std::size_t cap = 64;
  while (cap < entries_.size() * 2) cap <<= 1;
  index_.assign(cap, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_add(i);
}

Value& Object::append_new(Str key, Value value) {
  entries_.push_back(Entry{std::move(key), std::move(value)});
  if (!index_.empty()) {
    if (entries_.size() * 2 > index_.size()) {
      build_index();
    } else {
      index_add(entries_.size() - 1);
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
