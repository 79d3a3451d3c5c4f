// The byte scans that both walks over JSON text share: the reader and the
// walk that finds where keys stand.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velm::json_scan {

// Bytes that end a run of plain string content: the quote, the backslash and
// control characters.
inline constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

inline bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The bytes of an eight-byte word that end a plain run of string content (a
// quote, a backslash or a control character), flagged in their high bits. Only
// the lowest flag is exact: a borrow may also flag bytes above it.
inline std::uint64_t escape_flags(std::uint64_t w) noexcept {
  static_assert(std::endian::native == std::endian::little, "the word scans read bytes in memory order");
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t slash = w ^ (kOnes * '\\');
  std::uint64_t flags = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20);
  return flags & ~w & kHigh;
}

#if defined(__SSE2__)
// The bytes of the sixteen at `p` that end a plain run of string content, as
// bits: quotes, backslashes and control characters (0x80 and up compare below
// zero and are plain).
inline unsigned string_stops16(__m128i x) noexcept {
  const __m128i control = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-1)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  const __m128i stop =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))), control);
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
inline unsigned string_stops16(const char* p) noexcept {
  return string_stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

// The first byte from `p` on that ends a plain run of string content, or
// `end`. Gathers in `high` the top bits of the bytes passed over (and of some
// after them): they stay zero while all are ASCII.
inline const char* skip_plain_string(const char* p, const char* end, unsigned& high) noexcept {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    high |= static_cast<unsigned>(_mm_movemask_epi8(x));
    if (unsigned mask = string_stops16(x); mask != 0) return p + std::countr_zero(mask);
  }
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    high |= (w & 0x8080808080808080ull) != 0 ? 0x80u : 0u;
    if (std::uint64_t flags = escape_flags(w); flags != 0) return p + std::countr_zero(flags) / 8;
  }
  for (; p != end && !kStringStop[static_cast<unsigned char>(*p)]; ++p) high |= static_cast<unsigned char>(*p) & 0x80u;
  return p;
}

// The same where the bytes' top bits are not wanted (the compiler drops them).
inline const char* skip_plain_string(const char* p, const char* end) noexcept {
  unsigned high = 0;
  return skip_plain_string(p, end, high);
}

// Past the white space from `p` on, sixteen bytes at a time.
inline const char* skip_ws_run(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ws = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
    if (auto other = static_cast<unsigned>(_mm_movemask_epi8(ws)) ^ 0xFFFFu; other != 0) {
      return p + std::countr_zero(other);
    }
  }
#endif
  while (p != end && is_ws(*p)) ++p;
  return p;
}

}  // namespace velm::json_scan
