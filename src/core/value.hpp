// The in-memory document: a compact 16-byte Value tree with insertion-ordered objects.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arena.hpp"
#include "core/sip_hash.hpp"

namespace velm {

// The deepest nesting of arrays and objects that any stage may produce. Readers
// and conversions refuse deeper input, interpolation refuses to build deeper
// results, and the walks over documents rely on it.
inline constexpr std::size_t kMaxNesting = 1000;

// The seven kinds of a document node, in the order of their kind names.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Datetime, Array, Object };

// "null", "bool", "number", "string", "datetime", "array" or "object".
const char* kind_name(Kind kind) noexcept;

// A JSON or TOML number. Invariant kept by every producer: an integer that fits
// in int64 is always Int; UInt holds only 2^63 .. 2^64-1.
struct Number {
  enum class Repr : std::uint8_t { Int, UInt, Float };
  Repr repr;
  union {
    std::int64_t i;
    std::uint64_t u;
    double f;
  };

  static Number from_int(std::int64_t v) noexcept { Number n{Repr::Int, {}}; n.i = v; return n; }
  static Number from_uint(std::uint64_t v) noexcept {
    Number n{Repr::Int, {}};
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      n.repr = Repr::UInt;
      n.u = v;
    } else {
      n.i = static_cast<std::int64_t>(v);
    }
    return n;
  }
  static Number from_float(double v) noexcept { Number n{Repr::Float, {}}; n.f = v; return n; }
};

// An owned UTF-8 byte string of 16 bytes: up to 14 bytes are stored inline, longer
// texts on the heap. Byte 15 is left to the owner (Value keeps its tag there).
class Str {
 public:
  static constexpr std::size_t kInline = 14;

  Str() noexcept { std::memset(raw_, 0, sizeof raw_); }
  explicit Str(std::string_view text) { assign(text); }
  Str(const Str& other) { assign(other.view()); }
  Str(Str&& other) noexcept { steal(other); }
  Str& operator=(const Str& other) {
    if (this != &other) {
      Str copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Str& operator=(Str&& other) noexcept {
    if (this != &other) {
      release();
      steal(other);
    }
    return *this;
  }
  ~Str() { release(); }

  std::string_view view() const noexcept {
    if (is_heap()) return {heap_ptr(), heap_size()};
    return {reinterpret_cast<const char*>(raw_), raw_[kInline]};
  }
  std::size_t size() const noexcept { return is_heap() ? heap_size() : raw_[kInline]; }
  // An inline text starts the node's sixteen bytes, which may all be read.
  bool is_inline() const noexcept { return !is_heap(); }

  // The sixteen bytes an inline Str of `text` would hold, for comparing many
  // keys against one text without a length check or memcmp. False when the text
  // is too long to be inline.
  static bool make_probe(std::string_view text, std::uint64_t probe[2]) noexcept {
    static_assert(std::endian::native == std::endian::little, "the probe is laid out little-endian");
    const std::size_t n = text.size();
    if (n > kInline) return false;
    // Fixed-size loads that may overlap, never past the text: no memcpy call.
    const char* p = text.data();
    std::uint64_t lo = 0, hi = 0;
    if (n >= 8) {
      std::memcpy(&lo, p, 8);
      if (n > 8) {
        std::memcpy(&hi, p + n - 8, 8);
        hi >>= 8 * (16 - n);
      }
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      lo = a | (std::uint64_t{b} << (8 * (n - 4)));
    } else if (n > 0) {
      auto byte_at = [p](std::size_t i) -> std::uint64_t { return static_cast<unsigned char>(p[i]); };
      lo = byte_at(0) | (byte_at(n / 2) << (8 * (n / 2))) | (byte_at(n - 1) << (8 * (n - 1)));
    }
    probe[0] = lo;
    probe[1] = hi | (std::uint64_t{n} << (8 * (kInline - 8)));
    return true;
  }
  // This string's probe, when it is inline (it is its own sixteen bytes).
  bool own_probe(std::uint64_t probe[2]) const noexcept {
    if (is_heap()) return false;
    std::memcpy(probe, raw_, sizeof raw_);
    return true;
  }
  // The string whose probe (made by make_probe, or laid out as it lays it out)
  // is given.
  static Str from_probe(const std::uint64_t probe[2]) noexcept {
    Str s;
    std::memcpy(s.raw_, probe, sizeof s.raw_);
    return s;
  }
  // Equal to the text of `probe`: the unused bytes of inline texts are zero, and
  // a heap text never matches because of its flag in the last byte.
  bool matches_probe(const std::uint64_t probe[2]) const noexcept {
    std::uint64_t w[2];
    std::memcpy(w, raw_, 16);
    return ((w[0] ^ probe[0]) | (w[1] ^ probe[1])) == 0;
  }
  bool operator==(std::string_view other) const noexcept { return view() == other; }

  // Inline texts keep their unused bytes zero, so two of them are equal exactly
  // when their sixteen bytes are: two word compares, no length or memcmp.
  bool operator==(const Str& other) const noexcept {
    if (!is_heap() && !other.is_heap()) {
      std::uint64_t a[2], b[2];
      std::memcpy(a, raw_, 16);
      std::memcpy(b, other.raw_, 16);
      return a[0] == b[0] && ((a[1] ^ b[1]) & 0x00FFFFFFFFFFFFFFull) == 0;
    }
    return view() == other.view();
  }

 protected:
  char* heap_ptr() const noexcept {
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  bool is_heap() const noexcept { return (raw_[15] & kHeapBit) != 0; }

  static constexpr unsigned char kHeapBit = 0x80;
  friend class Value;

  // Texts that fit are laid out in registers and stored at once; longer ones
  // are copied to the heap, out of line.
  void assign(std::string_view text) {
    std::uint64_t w[2];
    if (make_probe(text, w)) {
      std::memcpy(raw_, w, sizeof raw_);
    } else {
      assign_heap(text);
    }
  }
  void assign_heap(std::string_view text);
  void release() noexcept {
    if (is_heap()) doc_free(heap_ptr());
  }
  void steal(Str& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    std::memset(other.raw_, 0, sizeof other.raw_);
  }
  std::size_t heap_size() const noexcept {
    std::uint64_t word;
    std::memcpy(&word, raw_ + 8, sizeof word);
    return static_cast<std::size_t>(word & 0x00FFFFFFFFFFFFFFull);
  }

  alignas(8) unsigned char raw_[16];
};

class Value;
class Object;
using Array = std::vector<Value, DocAllocator<Value>>;

// Storage for a container's node (its Array or Object), taken before the
// container's elements so that the node sits right before them in a document
// arena: a walk that reaches the node then finds the first elements in the
// same cache lines instead of missing twice. Freed unless a Value takes it.
template <class Node>
class NodeStorage {
 public:
  NodeStorage() : p_(doc_alloc(sizeof(Node))) {}
  NodeStorage(const NodeStorage&) = delete;
  NodeStorage& operator=(const NodeStorage&) = delete;
  ~NodeStorage() {
    if (p_ != nullptr) doc_free(p_);
  }
  void* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  void* p_;
};

// One document node. 16 bytes: an 8-byte payload and a tag byte; strings of up to
// 14 bytes live inside the node itself.
class Value {
 public:
  Value() noexcept { set_words(0, tag_word(Tag::Null)); }
  explicit Value(bool b) noexcept { set_words(b ? 1 : 0, tag_word(Tag::Bool)); }
  explicit Value(Number n) noexcept {
    switch (n.repr) {
      case Number::Repr::Int: set_words(static_cast<std::uint64_t>(n.i), tag_word(Tag::Int)); break;
      case Number::Repr::UInt: set_words(n.u, tag_word(Tag::UInt)); break;
      case Number::Repr::Float: set_words(std::bit_cast<std::uint64_t>(n.f), tag_word(Tag::Float)); break;
    }
  }
  static Value from_int(std::int64_t v) noexcept { return Value(Number::from_int(v)); }
  static Value from_uint(std::uint64_t v) noexcept { return Value(Number::from_uint(v)); }
  static Value from_float(double v) noexcept { return Value(Number::from_float(v)); }
  static Value string(std::string_view text) { return Value(Tag::String, text); }
  // A string of at most Str::kInline bytes, given as its probe (see Str::make_probe).
  static Value string_from_probe(const std::uint64_t probe[2]) noexcept {
    Value v;
    v.set_words(probe[0], probe[1] | tag_word(Tag::String));
    return v;
  }
  static Value datetime(std::string_view text) { return Value(Tag::Datetime, text); }
  static Value array(Array items = {});
  static Value object();
  static Value object(Object obj);
  // The same, in storage taken before the elements.
  static Value array(NodeStorage<Array>& node, Array items) noexcept;
  static Value object(NodeStorage<Object>& node, Object obj) noexcept;

  Value(const Value&) = delete;  // copies are deep and explicit: see deep_copy()
  Value& operator=(const Value&) = delete;
  Value(Value&& other) noexcept { take(other); }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      destroy();
      take(other);
    }
    return *this;
  }
  ~Value() { destroy(); }

  Kind kind() const noexcept {
    static constexpr Kind kKinds[] = {Kind::Null,   Kind::Bool,     Kind::Number, Kind::Number, Kind::Number,
                                      Kind::String, Kind::Datetime, Kind::Array,  Kind::Object};
    return kKinds[static_cast<std::size_t>(tag())];
  }
  bool is_null() const noexcept { return tag() == Tag::Null; }
  bool is_object() const noexcept { return tag() == Tag::Object; }
  bool is_array() const noexcept { return tag() == Tag::Array; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_datetime() const noexcept { return kind() == Kind::Datetime; }

  bool as_bool() const noexcept { return payload_.b; }
  Number as_number() const noexcept;
  // Text of a String or Datetime.
  std::string_view as_text() const noexcept { return text_view(); }
  // The text (of a String or Datetime) starts the node's sixteen bytes, which may all be read.
  bool text_is_inline() const noexcept { return (bytes_[15] & Str::kHeapBit) == 0; }
  const Array& as_array() const noexcept { return *payload_.arr; }
  Array& as_array() noexcept { return *payload_.arr; }
  const Object& as_object() const noexcept { return *payload_.obj; }
  Object& as_object() noexcept { return *payload_.obj; }

  // Moves a String or Datetime's text out as a Str, leaving the value null.
  Str take_str() noexcept;

  bool operator==(const Value& other) const noexcept;

 private:
  enum class Tag : std::uint8_t { Null, Bool, Int, UInt, Float, String, Datetime, Array, Object };

  // A String or Datetime: texts that fit are laid out in registers and stored
  // as two words; longer ones go to the heap, out of line.
  Value(Tag text_tag, std::string_view text) {
    std::uint64_t w[2];
    if (Str::make_probe(text, w)) {
      set_words(w[0], w[1] | tag_word(text_tag));
    } else {
      set_heap_text(text_tag, text);
    }
  }
  void set_heap_text(Tag text_tag, std::string_view text);
  Tag tag() const noexcept { return static_cast<Tag>(raw()[15] & ~Str::kHeapBit); }
  // The node is written as two whole words, the second holding the tag in its
  // top byte, built in registers.
  static constexpr std::uint64_t tag_word(Tag t) noexcept { return std::uint64_t{static_cast<std::uint8_t>(t)} << 56; }
  void set_words(std::uint64_t lo, std::uint64_t hi) noexcept {
    std::memcpy(bytes_, &lo, 8);
    std::memcpy(bytes_ + 8, &hi, 8);
  }
  unsigned char* raw() noexcept { return bytes_; }
  const unsigned char* raw() const noexcept { return bytes_; }
  std::string_view text_view() const noexcept;
  void take(Value& other) noexcept {
    std::uint64_t lo, hi;
    std::memcpy(&lo, other.bytes_, 8);
    std::memcpy(&hi, other.bytes_ + 8, 8);
    set_words(lo, hi);
    other.set_words(0, 0);
  }
  // Only containers and strings kept off the node own memory; everything else
  // is dropped without a call.
  void destroy() noexcept {
    static_assert(static_cast<int>(Tag::Object) == static_cast<int>(Tag::Array) + 1 &&
                  static_cast<int>(Tag::Object) < Str::kHeapBit, "the owning tags sort last");
    if (bytes_[15] >= static_cast<unsigned char>(Tag::Array)) release();
  }
  void release() noexcept;
  bool same_node(const Value& other) const noexcept;

  union Payload {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    Array* arr;
    Object* obj;
  };
  union {
    Payload payload_;
    alignas(8) unsigned char bytes_[16];
  };
};
inline Number Value::as_number() const noexcept {
  switch (tag()) {
    case Tag::Int: return Number::from_int(payload_.i);
    case Tag::UInt: {
      Number n{Number::Repr::UInt, {}};
      n.u = payload_.u;
      return n;
    }
    default: return Number::from_float(payload_.f);
  }
}

inline std::string_view Value::text_view() const noexcept {
  if (bytes_[15] & Str::kHeapBit) {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    std::uint64_t word;
    std::memcpy(&word, bytes_ + 8, sizeof word);
    return {p, static_cast<std::size_t>(word & 0x00FFFFFFFFFFFFFFull)};
  }
  return {reinterpret_cast<const char*>(bytes_), bytes_[Str::kInline]};
}

static_assert(sizeof(Value) == 16);
static_assert(sizeof(Str) == 16);

inline const char* kind_name(const Value& v) noexcept { return kind_name(v.kind()); }

// Asks for the node of an array or object, which sits apart from the value,
// and for the lines after it, where its first members follow in a document
// arena, ahead of their use. Four lines in all: asking for more than a small
// container holds was measured to cost more than it saved.
inline void prefetch_node(const Value& v) noexcept {
  const char* node = v.is_object()  ? reinterpret_cast<const char*>(&v.as_object())
                     : v.is_array() ? reinterpret_cast<const char*>(&v.as_array())
                                    : nullptr;
  if (node == nullptr) return;
  for (int line = 0; line < 4; ++line) __builtin_prefetch(node + 64 * line);
}

struct Entry {
  Str key;
  Value value;
};

class KeyIndex;

// The secret of this process's key hash, drawn from the system's randomness when
// the library is loaded, before anything can be hashed.
const HashKey& process_hash_key() noexcept;

// The hash an object's index files `key` under, given the secret: SipHash-1-3,
// so that nobody who lacks the secret can choose keys that collide. Objects use
// process_hash_key(); a key short enough to be inline is hashed from its sixteen
// inline bytes (see Str::make_probe), a longer one from its text.
std::uint64_t key_hash(std::string_view key, const HashKey& secret) noexcept;

// Insertion-ordered map with unique keys. Small objects are searched linearly;
// from kIndexFrom entries on, an open-addressing hash index of entry positions is
// kept beside the entries, so lookups stay O(1) for objects with 100,000 keys.
// The order never depends on the hash, and its keyed hash keeps the probe runs
// of linear probing short whatever keys an input brings.
class Object {
 public:
  static constexpr std::size_t kIndexFrom = 16;

  Object() = default;
  Object(Object&&) noexcept = default;
  Object& operator=(Object&&) noexcept = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() = default;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  // The position of `key`, or kAbsent.
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  std::size_t find_index(std::string_view key) const noexcept;
  std::size_t find_index(const Str& key) const noexcept;
  Value* find(std::string_view key) noexcept;
  const Value* find(std::string_view key) const noexcept {
    return const_cast<Object*>(this)->find(key);
  }
  // Appends a new key, or replaces the value of an existing key in place.
  // Returns the stored value.
  Value& insert(std::string_view key, Value value);
  Value& insert(Str key, Value value);
  // Appends without looking for the key; the caller knows it is absent.
  Value& append_new(Str key, Value value);
  // The positions of many keys at once (kAbsent for those not present): the
  // lookups overlap their cache misses, which matters for large objects.
  void find_indices(std::span<const Entry> keys, std::size_t* out) const noexcept;
  // Moves `entries` in after the present ones, in their order. The caller
  // knows their keys to be absent here and unique among themselves.
  void append_new_all(std::span<Entry> entries);

  using Entries = std::vector<Entry, DocAllocator<Entry>>;
  const Entries& entries() const noexcept { return entries_; }
  Entries& entries() noexcept { return entries_; }
  // An object of these entries, whose keys the caller knows to be unique.
  static Object from_unique(Entries entries);
  // The same, given the index that took these entries in (KeyIndex::add), or
  // an index that took nothing in (the object then indexes itself if large).
  static Object from_unique(Entries entries, const KeyIndex& index);
  // Hands the entries out; the object is left empty.
  Entries take_entries() noexcept;

  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  // find_index, given the key's probe when the key is short enough to have one.
  std::size_t find_probed(std::string_view key, const std::uint64_t* probe) const noexcept;
  std::size_t find_hashed(const Str& key, std::uint64_t hash) const noexcept;
  void build_index();

  Entries entries_;
  std::vector<std::uint32_t, DocAllocator<std::uint32_t>> index_;  // slots hold position+1; 0 is empty
};

// The hash index of an object being built from entries that may repeat keys,
// such as a reader's stack of members: the entries are taken in a batch at a
// time, whose lookups overlap their cache misses, instead of one by one.
class KeyIndex {
 public:
  // Takes in entries[indexed(), n), in order, after entries[0, indexed()): an
  // entry whose key came before hands its value to the entry holding that key
  // (the first position, the last value) and is dropped, later entries moving
  // down over it. Returns how many entries are left; those after it are moved
  // from and only wait to be destroyed.
  std::size_t add(Entry* entries, std::size_t n);
  std::size_t indexed() const noexcept { return count_; }

 private:
  friend class Object;
  std::vector<std::uint32_t> slots_;  // as Object's index
  std::vector<std::uint64_t> hashes_;  // of the entries taken in, by position
  std::size_t count_ = 0;
};

// An independent tree equal to `v` in every variant, payload and order.
Value deep_copy(const Value& v);

}  // namespace velm
