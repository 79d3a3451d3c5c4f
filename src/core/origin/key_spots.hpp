// Where the keys of a layer stand in its text: the readers' record for origins.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace velm {

// A place in a text: 1-based line and column, the column counted in characters
// (UTF-8 code points; a tab is one) from the start of the line, as the readers'
// error messages count it. Line 0 means unknown.
struct TextSpot {
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool known() const noexcept { return line != 0; }
  friend bool operator==(const TextSpot&, const TextSpot&) = default;
};

// Turns byte offsets of one text into TextSpots. Offsets asked in increasing
// order cost one pass over the text in all; an offset before the last one
// asked starts again from the beginning of its line.
class SpotFinder {
 public:
  explicit SpotFinder(std::string_view text) noexcept : text_(text) {}
  // Lines counted from the one that holds `from` (line 1), for offsets from
  // `from` on; columns as ever.
  SpotFinder(std::string_view text, std::size_t from) noexcept;

  // `offset` at most the text's size.
  TextSpot at(std::size_t offset) noexcept;

 private:
  void back_to_line_of(std::size_t offset) noexcept;

  std::string_view text_;
  std::size_t at_ = 0;          // the offset reached
  std::size_t line_start_ = 0;  // of the line holding at_
  std::uint64_t line_ = 1;
  std::size_t continuations_ = 0;  // UTF-8 continuation bytes from line_start_ to at_
};

// The spots of the keys of one layer's objects, by object: for each object
// recorded, one spot per member, in the order of its entries. Objects are told
// apart by address, so the record holds while the layer's document is neither
// changed nor freed; objects inside arrays need not be recorded.
//
// A member's spot is where the key that set its value starts: in JSON the
// opening quote of the member's key (of its last occurrence, when a key
// repeats); in TOML the key of the key/value pair that set it (its own part of
// a dotted key), or for a table its part of the header that defined it (its
// part of the first header or dotted key that made it, until a header of its
// own defines it), for an array of tables its part of the first [[header]];
// a quoted key starts at its quote.
//
// All spots lie in one array, a run of them per object, found through a small
// open-addressed table keyed by the object's address: a layer has tens of
// thousands of objects, and the lines of --show-origin look each one up.
class KeySpots {
 public:
  // The spot of the index-th member of `obj`, or an unknown spot.
  TextSpot at(const Object& obj, std::size_t index) const noexcept {
    const std::span<const TextSpot> spots = of(&obj);
    return index < spots.size() ? spots[index] : TextSpot{};
  }
  // The spots of all of `obj`'s members, in entry order; empty when it was not
  // recorded. Valid until the record changes.
  std::span<const TextSpot> of(const Object& obj) const noexcept { return of(&obj); }
  // The same by address alone, which is never followed: an object that is
  // gone still finds what was recorded for it.
  std::span<const TextSpot> of(const Object* obj) const noexcept {
    for (std::size_t k = pending_count_; k-- > 0;) {
      if (pending_[k].object == obj) return {spots_.data() + pending_[k].first, pending_[k].size};
    }
    const Bucket* b = find(obj);
    return b != nullptr ? std::span<const TextSpot>(spots_.data() + b->first, b->size) : std::span<const TextSpot>();
  }

  // Asks for the memory that of(obj) reads first, ahead of the call.
  void prefetch(const Object* obj) const noexcept {
    if (used_ != 0) __builtin_prefetch(&table_[bucket_of(obj)]);
  }

  // A run of `count` unknown spots at the end of the array, for an object
  // still being read: its index in the array, where spot(first + i) is the
  // i-th member's. Runs that are never given to an object stay unused.
  std::size_t reserve(std::size_t count) {
    const std::size_t first = spots_.size();
    spots_.resize(first + count);
    return first;
  }
  TextSpot& spot(std::size_t i) noexcept { return spots_[i]; }
  const TextSpot& spot(std::size_t i) const noexcept { return spots_[i]; }
  // `obj`'s spots are the run of `count` from `first`, replacing any before.
  void adopt(const Object& obj, std::size_t first, std::size_t count);
  // All members of `obj` at once, in entry order.
  void set_all(const Object& obj, std::span<const TextSpot> spots) {
    const std::size_t first = reserve(spots.size());
    std::copy(spots.begin(), spots.end(), spots_.begin() + static_cast<std::ptrdiff_t>(first));
    adopt(obj, first, spots.size());
  }

  // Another record's objects and spots, which replace these for an object
  // both hold; its spot i is then spot(shift + i), the shift returned.
  std::size_t absorb(const KeySpots& other);

  bool empty() const noexcept { return used_ == 0 && pending_count_ == 0; }
  std::size_t objects() const noexcept;
  std::size_t spot_count() const noexcept { return spots_.size(); }

 private:
  struct Bucket {
    const Object* object = nullptr;
    std::size_t first = 0;
    std::size_t size = 0;
  };

  const Bucket* find(const Object* obj) const noexcept {
    if (used_ == 0) return nullptr;
    for (std::size_t i = bucket_of(obj);; i = (i + 1) & (table_.size() - 1)) {
      const Bucket& b = table_[i];
      if (b.object == obj) return &b;
      if (b.object == nullptr) return nullptr;
    }
  }
  // Objects are adopted a batch at a time: the buckets of a batch are asked
  // for together, so that their misses of the cache overlap (a large layer's
  // table is far larger than the cache, and every insertion would miss).
  void insert_pending();
  void insert(const Object* obj, std::size_t first, std::size_t count);

  // Objects sit at least 16 bytes apart: the low bits say nothing.
  std::size_t bucket_of(const Object* obj) const noexcept {
    const auto h = (reinterpret_cast<std::uintptr_t>(obj) >> 4) * std::uint64_t{0x9E3779B97F4A7C15};
    return static_cast<std::size_t>(h >> shift_);
  }
  void grow();

  std::vector<TextSpot> spots_;
  std::vector<Bucket> table_;  // a power of two in size, at most half full
  struct Pending {
    const Object* object;
    std::size_t first, size;
  };
  static constexpr std::size_t kBatch = 16;
  std::array<Pending, kBatch> pending_{};  // adopted, not yet in the table; the later replace the earlier
  std::size_t pending_count_ = 0;
  std::size_t used_ = 0;
  unsigned shift_ = 64;
};

}  // namespace velm
