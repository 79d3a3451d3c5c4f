// The one output buffer of the writers: unchecked appends after an explicit room check.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace velm {

// Appends to a std::string through a raw cursor. Call room(n) before writing n
// bytes with the put functions; finish() trims the string to what was written.
class OutBuffer {
 public:
  explicit OutBuffer(std::string& target) : target_(target) {
    std::size_t used = target_.size();
    grow(used, 128);
    pos_ = target_.data() + used;
  }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() { finish(); }

  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) [[unlikely]] make_room(n);
  }
  void put(char c) noexcept { *pos_++ = c; }
  void put(std::string_view text) noexcept {
    std::memcpy(pos_, text.data(), text.size());
    pos_ += text.size();
  }
  void put(const char* begin, const char* end) noexcept { put(std::string_view(begin, static_cast<std::size_t>(end - begin))); }
  // Checked appends, for cold paths.
  void append(std::string_view text) {
    room(text.size());
    put(text);
  }
  void append(char c) {
    room(1);
    put(c);
  }
  char* cursor() noexcept { return pos_; }
  void advance(char* to) noexcept { pos_ = to; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(pos_ - target_.data()); }

  void finish() {
    if (pos_ != nullptr) {
      target_.resize(size());
      pos_ = end_ = nullptr;
    }
  }

 private:
  // Kept out of line so that room() and the appends inline to a compare and a store.
  [[gnu::noinline]] void make_room(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(pos_ - target_.data());
    grow(used, n);
    pos_ = target_.data() + used;
  }
  // Uses all of the string's capacity before asking for more, so that a buffer
  // reserved up front is never copied.
  void grow(std::size_t used, std::size_t need) {
    std::size_t capacity = target_.capacity();
    if (capacity < used + need) capacity = std::max(capacity * 2, used + need);
    if (capacity < 128) capacity = 128;
    target_.resize_and_overwrite(capacity, [](char*, std::size_t n) { return n; });
    end_ = target_.data() + target_.size();
  }

  std::string& target_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace velm
