/*
 * Builds the structural index of a JSON text. classify turns each 64-byte block into four bit
 * masks (quotes, backslashes, white space, punctuation), using the vector kernel picked once at
 * start-up, or a byte-by-byte loop when there is none. Cursor::refill runs it over one window of
 * the text, drops escaped quotes, finds the bytes inside strings with a prefix XOR, and writes the
 * offsets of token starts into the cursor's buffer. Three carries pass state from each block to
 * the next, so blocks must be classified in text order. tokens_one_by_one yields the same offsets
 * byte by byte, for comparison.
 */
#include "core/json_index.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VELM_INDEX_AVX2 1
#endif
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace velm::json_index {

namespace detail {

// The reference for every kernel: a byte in none of the four classes leaves all its bits clear.
BlockMasks classify_plain(const char* block) noexcept {
  BlockMasks m{};
  for (unsigned i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (block[i]) {
      case '"': m.quote |= bit; break;
      case '\\': m.backslash |= bit; break;
      case ' ':
      case '\t':
      case '\n':
      case '\r': m.space |= bit; break;
      case '{':
      case '}':
      case '[':
      case ']':
      case ':':
      case ',': m.punct |= bit; break;
      default: break;
    }
  }
  return m;
}

namespace {

#if defined(__SSE2__)
// Brackets and braces are one compare each once 0x20 is set: '[' | 0x20 is '{'
// and ']' | 0x20 is '}', and no other byte becomes either.
BlockMasks classify_sse2(const char* block) noexcept {
  BlockMasks m{};
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    const __m128i space =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
    const __m128i punct =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))),
                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(':')), _mm_cmpeq_epi8(x, _mm_set1_epi8(','))));
    const unsigned shift = 16 * k;
    m.quote |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(quote))} << shift;
    m.backslash |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(backslash))} << shift;
    m.space |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(space))} << shift;
    m.punct |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(punct))} << shift;
  }
  return m;
}
#endif

#if defined(VELM_INDEX_AVX2)
// The gnu::target attribute lets this compile without AVX2 enabled for the whole file; choose only
// picks it when the processor reports AVX2 at run time.
[[gnu::target("avx2")]] BlockMasks classify_avx2(const char* block) noexcept {
  BlockMasks m{};
  for (unsigned k = 0; k < 2; ++k) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * k));
    const __m256i folded = _mm256_or_si256(x, _mm256_set1_epi8(0x20));
    const __m256i quote = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('"'));
    const __m256i backslash = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'));
    const __m256i space = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n'))),
        _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\t')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\r'))));
    const __m256i punct = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('{')),
                        _mm256_cmpeq_epi8(folded, _mm256_set1_epi8('}'))),
        _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(':')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8(','))));
    const unsigned shift = 32 * k;
    m.quote |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(quote))} << shift;
    m.backslash |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(backslash))} << shift;
    m.space |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(space))} << shift;
    m.punct |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(punct))} << shift;
  }
  return m;
}
#endif

#if !defined(__SSE2__) && defined(__aarch64__) && defined(__ARM_NEON)
// The top bits of four vectors of 0x00/0xFF bytes, as one bit per byte.
std::uint64_t neon_bits(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) noexcept {
  // Each byte is masked to its own power of two within its group of eight, and three rounds of
  // pairwise adds sum each group into one byte. Since the weights in a group are distinct bits,
  // the sums never overlap, and the low 64 bits hold bit i for byte i.
  const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t s0 = vpaddq_u8(vandq_u8(a, weights), vandq_u8(b, weights));
  uint8x16_t s1 = vpaddq_u8(vandq_u8(c, weights), vandq_u8(d, weights));
  s0 = vpaddq_u8(s0, s1);
  s0 = vpaddq_u8(s0, s0);
  return vgetq_lane_u64(vreinterpretq_u64_u8(s0), 0);
}

BlockMasks classify_neon(const char* block) noexcept {
  uint8x16_t quote[4], backslash[4], space[4], punct[4];
  for (unsigned k = 0; k < 4; ++k) {
    const uint8x16_t x = vld1q_u8(reinterpret_cast<const std::uint8_t*>(block) + 16 * k);
    const uint8x16_t folded = vorrq_u8(x, vdupq_n_u8(0x20));
    quote[k] = vceqq_u8(x, vdupq_n_u8('"'));
    backslash[k] = vceqq_u8(x, vdupq_n_u8('\\'));
    space[k] = vorrq_u8(vorrq_u8(vceqq_u8(x, vdupq_n_u8(' ')), vceqq_u8(x, vdupq_n_u8('\n'))),
                        vorrq_u8(vceqq_u8(x, vdupq_n_u8('\t')), vceqq_u8(x, vdupq_n_u8('\r'))));
    punct[k] = vorrq_u8(vorrq_u8(vceqq_u8(folded, vdupq_n_u8('{')), vceqq_u8(folded, vdupq_n_u8('}'))),
                        vorrq_u8(vceqq_u8(x, vdupq_n_u8(':')), vceqq_u8(x, vdupq_n_u8(','))));
  }
  return BlockMasks{neon_bits(quote[0], quote[1], quote[2], quote[3]),
                    neon_bits(backslash[0], backslash[1], backslash[2], backslash[3]),
                    neon_bits(space[0], space[1], space[2], space[3]),
                    neon_bits(punct[0], punct[1], punct[2], punct[3])};
}
#endif

using Classify = BlockMasks (*)(const char*) noexcept;

struct Kernel {
  Classify classify;
  const char* name;
};

// On x86 the AVX2 choice is made at run time and SSE2 is the floor. A null classify means no
// kernel, which makes available() false.
Kernel choose() noexcept {
#if defined(__SSE2__)
#if defined(VELM_INDEX_AVX2)
  if (__builtin_cpu_supports("avx2")) return {classify_avx2, "avx2"};
#endif
  return {classify_sse2, "sse2"};
#elif defined(__aarch64__) && defined(__ARM_NEON)
  return {classify_neon, "neon"};
#else
  return {nullptr, "none"};
#endif
}

const Kernel kKernel = choose();

}  // namespace

// The byte loop stands in where no vector kernel was compiled, so tests can call this on any
// processor.
BlockMasks classify(const char* block) noexcept {
  return kKernel.classify != nullptr ? kKernel.classify(block) : classify_plain(block);
}

}  // namespace detail

const char* kernel_name() noexcept { return detail::kKernel.name; }
bool available() noexcept { return detail::kKernel.classify != nullptr; }

// The buffer holds one window's offsets: a window covers at most kWindow bytes and each byte
// starts at most one token. The size is cut to 32 bits, so the text must be below kMaxText.
Cursor::Cursor(std::string_view text)
    : text_(text.data()), size_(static_cast<std::uint32_t>(text.size())),
      tokens_(new std::uint32_t[kWindow + 64]) {}

bool Cursor::refill() noexcept {
  if (done_ >= size_) return false;
  const detail::Classify classify = detail::kKernel.classify;
  std::uint32_t* out = tokens_.get();
  std::uint32_t n = 0;
  // A full window unless less is left. For example, size 40000 with done_ 32768 leaves 7232 bytes,
  // so stop is 40000.
  const std::uint32_t stop = size_ - done_ > kWindow ? done_ + static_cast<std::uint32_t>(kWindow) : size_;
  for (std::uint32_t base = done_; base < stop; base += 64) {
    detail::BlockMasks m;
    // A short last block is copied into a padded buffer, so the kernel never reads past the text's
    // end.
    if (size_ - base >= 64) {
      m = classify(text_ + base);
    } else {
      // The last bytes, padded with white space, which starts no token.
      char last[64];
      std::memset(last, ' ', sizeof last);
      std::memcpy(last, text_ + base, size_ - base);
      m = classify(last);
    }
    // Bytes after an odd run of backslashes are escaped: each backslash that
    // is not itself escaped escapes the byte after it.
    std::uint64_t escaped = escaped_carry_;
    escaped_carry_ = 0;
    // Bits i and i+1 are cleared together, so an escaped backslash never escapes the byte after
    // it. For backslashes at 0, 1 and 2 and a quote at 3: i=0 escapes byte 1, then i=2 escapes
    // byte 3, the quote. A carried escape has already removed byte 0's backslash from b.
    for (std::uint64_t b = m.backslash & ~escaped; b != 0;) {
      const int i = std::countr_zero(b);
      // A backslash in the last byte escapes the next block's first byte, which the carry hands
      // on.
      if (i == 63) {
        escaped_carry_ = 1;
        break;
      }
      escaped |= std::uint64_t{2} << i;
      b &= ~(std::uint64_t{3} << i);
    }
    const std::uint64_t quotes = m.quote & ~escaped;
    // Inside strings: from an opening quote up to its closing one, excluded.
    std::uint64_t x = quotes;
    // After these shifts, bit i is the parity of the quotes at or below i. So an opening quote and
    // the bytes after it are set, and the closing quote is clear: quotes at 2 and 5 give bits 2, 3
    // and 4.
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    const std::uint64_t in_string = x ^ in_string_;
    // The next block starts inside a string exactly when this block's byte 63 is inside one.
    in_string_ = in_string >> 63 != 0 ? ~std::uint64_t{0} : 0;
    // A byte outside strings that is neither white space, punctuation nor a
    // quote starts a token when the byte before it is one of those: outside a
    // string, that byte is outside one too, or the closing quote.
    const std::uint64_t boundary = m.space | m.punct | m.quote;
    // Byte i may start a run when byte i-1 is a boundary. The carry's starting value of 1 treats
    // the start of the text as one.
    const std::uint64_t follows = boundary << 1 | follows_carry_;
    follows_carry_ = boundary >> 63;
    // Three kinds of token: punctuation outside strings, opening quotes (the only quotes left set
    // in in_string), and run starts. A closing quote is a boundary, so the byte after it may start
    // a run.
    std::uint64_t tokens = (m.punct & ~in_string) | (quotes & in_string) | (~(boundary | in_string) & follows);
    while (tokens != 0) {
      out[n++] = base + static_cast<std::uint32_t>(std::countr_zero(tokens));
      tokens &= tokens - 1;
    }
  }
  done_ = stop;
  // at_ goes back to zero because next_after scans the new window from its start.
  at_ = 0;
  count_ = n;
  return true;
}

namespace detail {

std::vector<std::uint32_t> tokens_one_by_one(std::string_view text) {
  std::vector<std::uint32_t> tokens;
  // after_boundary starts true, as the start of the text counts as a boundary.
  bool in_string = false, escape_next = false, after_boundary = true;
  for (std::uint32_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escaped = escape_next;
    escape_next = c == '\\' && !escaped;
    const bool quote = c == '"' && !escaped;
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    // The c != '\0' test is needed because strchr also matches the string's terminating NUL.
    const bool punct = c != '\0' && std::strchr("{}[]:,", c) != nullptr;
    if (in_string) {
      if (quote) in_string = false;
    } else if (quote) {
      tokens.push_back(i);
      in_string = true;
    } else if (punct || (!space && c != '"' && after_boundary)) {
      tokens.push_back(i);
    }
    // Updated on every byte, inside strings too, so the byte after a closing quote may start a
    // run.
    after_boundary = space || punct || c == '"';
  }
  return tokens;
}

}  // namespace detail

}  // namespace velm::json_index
