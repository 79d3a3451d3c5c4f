#include "core/origin/key_spots.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velm {

namespace {

#if defined(__SSE2__)
// The bits set in a mask of at most 16 bits, without the popcnt instruction
// that the baseline x86-64 lacks (and the library call GCC makes instead).
inline unsigned bits_in(unsigned m) noexcept {
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0F0Fu;
  return (m + (m >> 8)) & 0x1Fu;
}
#endif

// UTF-8 continuation bytes (10xxxxxx) in [p, end).
std::size_t continuations(const char* p, const char* end) noexcept {
  std::size_t n = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // Bit 7 of a byte set and bit 6 clear; shifted left, bit 6 lands on bit 7
    // of its own byte. The flags, one per byte, summed into the top byte.
    const std::uint64_t t = (w & ~(w << 1) & 0x8080808080808080ull) >> 7;
    n += static_cast<std::size_t>((t * 0x0101010101010101ull) >> 56);
  }
  for (; p != end; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
  return n;
}

}  // namespace

SpotFinder::SpotFinder(std::string_view text, std::size_t from) noexcept : text_(text) {
  back_to_line_of(std::min(from, text.size()));  // line_ stays 1: it counts from there
}

void SpotFinder::back_to_line_of(std::size_t offset) noexcept {
  // Back to the start of the line that holds the offset: count the lines
  // between, then the characters from that line's start.
  std::size_t start = offset == 0 ? std::string_view::npos : text_.rfind('\n', offset - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  if (start < line_start_) {
    for (std::size_t i = start; i < line_start_; ++i) line_ -= text_[i] == '\n';
  }
  line_start_ = start;
  at_ = start;
  continuations_ = 0;
}

TextSpot SpotFinder::at(std::size_t offset) noexcept {
  if (offset > text_.size()) offset = text_.size();
  if (offset < at_) back_to_line_of(offset);
  const char* const base = text_.data();
  const char* p = base + at_;
  const char* const end = base + offset;
  // The line breaks in [at_, offset): counted, and the last one kept.
  const char* last_break = nullptr;
#if defined(__SSE2__)
  const char* const text_end = base + text_.size();
  const __m128i lf = _mm_set1_epi8('\n');
  if (end - p >= 16) {
    // Per byte, the breaks of up to 255 blocks, summed once at the end.
    __m128i counts = _mm_setzero_si128();
    unsigned blocks = 0;
    const char* last_block = nullptr;
    unsigned last_mask = 0;
    auto add_counts = [&] {
      const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
      line_ += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
      counts = _mm_setzero_si128();
      blocks = 0;
    };
    for (; end - p >= 16; p += 16) {
      const __m128i hit = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf);
      counts = _mm_sub_epi8(counts, hit);
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      last_block = mask != 0 ? p : last_block;
      last_mask = mask != 0 ? mask : last_mask;
      if (++blocks == 255) add_counts();
    }
    add_counts();
    if (last_block != nullptr) last_break = last_block + (std::bit_width(last_mask) - 1);
  }
  if (p != end && text_end - p >= 16) {
    // The rest, under a block that may read past it inside the text.
    const unsigned keep = (1u << (end - p)) - 1;
    const auto mask = static_cast<unsigned>(
                          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf))) &
                      keep;
    line_ += bits_in(mask);
    if (mask != 0) last_break = p + (std::bit_width(mask) - 1);
    p = end;
  }
#endif
  for (; p != end; ++p) {
    if (*p == '\n') {
      ++line_;
      last_break = p;
    }
  }
  // The characters of the line up to the offset.
  const char* from = base + at_;
  if (last_break != nullptr) {
    line_start_ = static_cast<std::size_t>(last_break - base) + 1;
    continuations_ = 0;
    from = last_break + 1;
  }
  continuations_ += continuations(from, end);
  at_ = offset;
  return TextSpot{line_, offset - line_start_ - continuations_ + 1};
}

void KeySpots::adopt(const Object& obj, std::size_t first, std::size_t count) {
  pending_[pending_count_++] = Pending{&obj, first, count};
  if (pending_count_ == kBatch) insert_pending();
}

void KeySpots::insert_pending() {
  while ((used_ + pending_count_) * 2 > table_.size()) grow();
  for (std::size_t k = 0; k < pending_count_; ++k) __builtin_prefetch(&table_[bucket_of(pending_[k].object)], 1);
  for (std::size_t k = 0; k < pending_count_; ++k) insert(pending_[k].object, pending_[k].first, pending_[k].size);
  pending_count_ = 0;
}

void KeySpots::insert(const Object* obj, std::size_t first, std::size_t count) {
  for (std::size_t i = bucket_of(obj);; i = (i + 1) & (table_.size() - 1)) {
    Bucket& b = table_[i];
    if (b.object == nullptr) {
      b.object = obj;
      ++used_;
    } else if (b.object != obj) {
      continue;
    }
    b.first = first;
    b.size = count;
    return;
  }
}

std::size_t KeySpots::objects() const noexcept {
  std::size_t count = used_;
  for (std::size_t k = 0; k < pending_count_; ++k) {
    bool again = find(pending_[k].object) != nullptr;
    for (std::size_t j = 0; j < k && !again; ++j) again = pending_[j].object == pending_[k].object;
    count += !again;
  }
  return count;
}

std::size_t KeySpots::absorb(const KeySpots& other) {
  const std::size_t shift = spots_.size();
  spots_.insert(spots_.end(), other.spots_.begin(), other.spots_.end());
  for (const Bucket& b : other.table_) {
    if (b.object != nullptr) adopt(*b.object, shift + b.first, b.size);
  }
  for (std::size_t k = 0; k < other.pending_count_; ++k) {
    adopt(*other.pending_[k].object, shift + other.pending_[k].first, other.pending_[k].size);
  }
  return shift;
}

void KeySpots::grow() {
  std::vector<Bucket> old = std::exchange(table_, std::vector<Bucket>(table_.empty() ? 64 : table_.size() * 2));
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(table_.size()));
  for (const Bucket& b : old) {
    if (b.object == nullptr) continue;
    std::size_t i = bucket_of(b.object);
    while (table_[i].object != nullptr) i = (i + 1) & (table_.size() - 1);
    table_[i] = b;
  }
}

}  // namespace velm
