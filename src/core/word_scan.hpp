// Eight bytes at a time: finding the bytes of a word that end a plain run of
// string content, for the JSON reader's and writer's string loops.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace velm::word_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t load(const char* p) noexcept {
  static_assert(std::endian::native == std::endian::little, "byte order of the word scans");
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// In each flag below a byte is flagged in its high bit. Only the lowest flag is
// exact: a borrow may also flag bytes above it, so callers use the first one.

// Bytes below 0x20 and bytes equal to `a` or `b` (both ASCII).
inline std::uint64_t controls_or(std::uint64_t w, char a, char b) noexcept {
  std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(a));
  std::uint64_t y = w ^ (kOnes * static_cast<unsigned char>(b));
  std::uint64_t flags = ((x - kOnes) & ~x) | ((y - kOnes) & ~y) | (w - kOnes * 0x20);
  return flags & ~w & kHigh;
}

// What a JSON string stops at: a quote, a backslash or a control character.
inline std::uint64_t json_string_stops(std::uint64_t w) noexcept { return controls_or(w, '"', '\\'); }

// The index of the first flagged byte, or 8.
inline unsigned first_flag(std::uint64_t flags) noexcept {
  return flags == 0 ? 8 : static_cast<unsigned>(std::countr_zero(flags)) / 8;
}

}  // namespace velm::word_scan
