// Where the keys of a layer stand in its text: the readers' record for origins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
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

  // `offset` at most the text's size.
  TextSpot at(std::size_t offset) noexcept;

 private:
  std::string_view text_;
  std::size_t at_ = 0;          // the offset reached
  std::size_t line_start_ = 0;  // of the line holding at_
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 1;    // of at_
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
class KeySpots {
 public:
  // The spot of the index-th member of `obj`, or an unknown spot.
  TextSpot at(const Object& obj, std::size_t index) const noexcept {
    auto it = spots_.find(&obj);
    if (it == spots_.end() || index >= it->second.size()) return {};
    return it->second[index];
  }
  // The spots of all of `obj`'s members, in entry order; empty when it was not
  // recorded. Valid until the record changes.
  std::span<const TextSpot> of(const Object& obj) const noexcept { return of(&obj); }
  // The same by address alone, which is never followed: an object that is
  // gone still finds what was recorded for it.
  std::span<const TextSpot> of(const Object* obj) const noexcept {
    auto it = spots_.find(obj);
    if (it == spots_.end()) return {};
    return it->second;
  }
  void set(const Object& obj, std::size_t index, TextSpot spot) {
    std::vector<TextSpot>& spots = spots_[&obj];
    if (spots.size() <= index) spots.resize(index + 1);
    spots[index] = spot;
  }
  // All members of `obj` at once, in entry order.
  void set_all(const Object& obj, std::vector<TextSpot> spots) { spots_[&obj] = std::move(spots); }
  bool empty() const noexcept { return spots_.empty(); }
  std::size_t objects() const noexcept { return spots_.size(); }

 private:
  std::unordered_map<const Object*, std::vector<TextSpot>> spots_;
};

}  // namespace velm
