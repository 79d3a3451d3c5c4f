// The structural index of a JSON text: the offsets of the bytes where its
// tokens start, found 64 bytes at a time with the processor's vector unit.
//
// A token starts at every bracket, brace, colon and comma outside strings, at
// the opening quote of every string, and at the first byte of every run of
// other bytes outside strings (a number, a literal, or garbage) that follows
// white space, punctuation, a closing quote or the start of the text. Quotes
// escaped by an odd run of backslashes do not open or close strings. So, from
// any byte outside a string that is white space, the next token is the first
// byte that is not white space: a reader that knows where it stands can pass
// over white space by taking the next offset instead of looking at the bytes.
//
// The index is built a window of the text at a time, as the reader asks for it,
// so that it stays small and in the cache whatever the text's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velm::json_index {

// Which vector unit builds the index on this processor: "avx2", "sse2",
// "neon", or "none" where there is none (then no index is built, and the
// reader reads the text without one).
const char* kernel_name() noexcept;
bool available() noexcept;

// Texts must be below this size: offsets are 32 bits.
inline constexpr std::size_t kMaxText = std::size_t{0xFFFFFFFFu} - 64;

// The tokens of a text, a window at a time. next_after(offset) gives the
// first token at or after `offset`; offsets asked for never go back.
class Cursor {
 public:
  // `text` below kMaxText; available() holds.
  explicit Cursor(std::string_view text);

  // The offset of the first token at or after `offset`, or the text's size
  // when there is none. Each call's `offset` is at least the previous one's.
  std::uint32_t next_after(std::uint32_t offset) noexcept {
    for (;;) {
      while (at_ != count_) {
        if (tokens_[at_] >= offset) return tokens_[at_];
        ++at_;
      }
      if (!refill()) return size_;
    }
  }

 private:
  // Indexes the next window; false at the end of the text.
  bool refill() noexcept;

  static constexpr std::size_t kWindow = 16 * 1024;  // bytes indexed per refill
  const char* text_;
  std::uint32_t size_;
  std::uint32_t done_ = 0;  // bytes indexed so far, a multiple of 64 until the end
  // What one 64-byte block hands to the next.
  std::uint64_t escaped_carry_ = 0;  // the next block's first byte is escaped
  std::uint64_t in_string_ = 0;      // all ones when the next block starts inside a string
  std::uint64_t follows_carry_ = 1;  // the next block's first byte may start a run
  std::uint32_t at_ = 0, count_ = 0;
  std::unique_ptr<std::uint32_t[]> tokens_;  // of the window indexed last (on the heap: readers run on small stacks)
};

namespace detail {
// The masks of one block of 64 bytes: one bit per byte, bit i for byte i.
struct BlockMasks {
  std::uint64_t quote, backslash, space, punct;  // '"'; '\\'; space, tab, line feed, return; {}[]:,
};
// The same masks computed byte by byte, for the tests of the kernels.
BlockMasks classify_plain(const char* block) noexcept;
BlockMasks classify(const char* block) noexcept;  // with the chosen kernel, or the plain loop without one
// The tokens of `text` as the index defines them, found byte by byte: the
// oracle of the index's tests and fuzz target.
std::vector<std::uint32_t> tokens_one_by_one(std::string_view text);
}  // namespace detail

}  // namespace velm::json_index
