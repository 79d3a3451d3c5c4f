/*
 * Checks and repairs UTF-8 and measures how far apart two byte strings are. `sequence_length`
 * holds the byte rules for one sequence; `is_valid_utf8` skips ASCII runs in blocks and calls it
 * only at non-ASCII bytes, while `lossy_utf8` copies the sequences it accepts and replaces each
 * rejected prefix with one U+FFFD.
 */
#include "core/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velm {

namespace {

// Length of the valid UTF-8 sequence at p (1..4), or 0 when it is invalid.
// Follows the well-formed byte sequences of Unicode: no overlongs, no
// surrogates, nothing above U+10FFFF.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 are excluded because they could only encode overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    // An 0xE0 lead below 0xA0 would be an overlong form of a code point under U+0800; an 0xED lead
    // above 0x9F would encode a surrogate.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    // An 0xF0 lead below 0x90 is overlong (under U+10000); an 0xF4 lead above 0x8F goes past
    // U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::size_t utf8_sequence_length(const char* p, const char* end) noexcept {
  return sequence_length(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto end = p + bytes.size();
  while (p != end) {
    // ASCII runs, thirty-two bytes at a time where SSE2 is there, then eight.
#if defined(__SSE2__)
    while (end - p >= 32) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      unsigned high = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(a, b)));
      if (high != 0) {
        unsigned first = static_cast<unsigned>(_mm_movemask_epi8(a));
        // `p` lands on the first byte with its high bit set, e.g. a zero mask for `a` and bit 4
        // for `b` gives `p += 20`.
        p += first != 0 ? std::countr_zero(first) : 16 + std::countr_zero(static_cast<unsigned>(_mm_movemask_epi8(b)));
        break;
      }
      p += 32;
    }
#endif
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A word with a high bit set is not skipped; its ASCII bytes before that bit pass one at a
      // time through `sequence_length`.
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    std::size_t n = sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto end = p + bytes.size();
  while (p != end) {
    std::size_t n = sequence_length(p, end);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    // Skip the longest prefix of a sequence that could have been valid, as one
    // replacement character.
    const unsigned char* q = p + 1;
    unsigned char c = *p;
    // Stray continuation bytes and leads 0xC0 and 0xC1 get a length of 1, so each becomes its own
    // replacement.
    std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    while (q != end && static_cast<std::size_t>(q - p) < want && (*q & 0xC0) == 0x80) {
      // The second-byte limits repeat those of `sequence_length`. For example, E2 82 followed by
      // 'A' advances over 82, stops at 'A', and emits one U+FFFD for both bytes.
      if (q == p + 1 && ((c == 0xE0 && *q < 0xA0) || (c == 0xED && *q > 0x9F) ||
                         (c == 0xF0 && *q < 0x90) || (c == 0xF4 && *q > 0x8F) || c > 0xF4)) {
        break;
      }
      ++q;
    }
    out += "\xEF\xBF\xBD";
    p = q;
  }
  return out;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Uses a single row of the distance table; `diagonal` holds the previous row's value at column
  // j-1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace velm
