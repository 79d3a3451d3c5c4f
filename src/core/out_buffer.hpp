// The one output buffer of the writers: unchecked appends after an explicit room check.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "core/arena.hpp"

namespace velm {

// Appends to a std::string through a raw cursor. Call room(n) before writing n
// bytes with the put functions; finish() trims the string to what was written.
class OutBuffer {
 public:
  explicit OutBuffer(std::string& target) : target_(target) {
    std::size_t used = target_.size();
    grow(used, 128);
  }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() { finish(); }

  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) [[unlikely]] make_room(n);
  }
  // Storage for `n` more bytes, to be written later (their pages are mapped as
  // they are reached): one regrowth now instead of several. Best effort: when
  // that much cannot be had, the buffer grows as it is written.
  void reserve(std::size_t n) noexcept {
    if (static_cast<std::size_t>(capacity_end_ - pos_) >= n) return;
    try {
      grow(size(), n, false);
    } catch (const std::exception&) {
      // Out of memory or beyond a string's size: the storage stayed where it was.
      target_.resize_and_overwrite(target_.capacity(), [](char*, std::size_t k) { return k; });
    }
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
      pos_ = end_ = capacity_end_ = nullptr;
    }
  }

 private:
  // Past this size the buffer is large: its pages are mapped a step at a time
  // (one call per step instead of one fault per page), and growing it maps
  // the new storage before the old text is copied over.
  static constexpr std::size_t kMapFrom = 256 * 1024;
  static constexpr std::size_t kMapStep = 1024 * 1024;

  // Kept out of line so that room() and the appends inline to a compare and a store.
  [[gnu::noinline]] void make_room(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(pos_ - target_.data());
    if (static_cast<std::size_t>(capacity_end_ - pos_) < n) {
      grow(used, n);
    } else {
      map_ahead(n);
    }
  }
  // Uses all of the string's capacity before asking for more, so that a buffer
  // reserved up front is never copied.
  void grow(std::size_t used, std::size_t need, bool writable = true) {
    target_.resize(used);
    std::size_t capacity = target_.capacity();
    if (capacity < used + need) {
      capacity = std::max({capacity * 2, used + need, std::size_t{128}});
      if (used >= kMapFrom) {
        std::string bigger;
        bigger.resize_and_overwrite(capacity, [&](char* p, std::size_t n) {
          populate_pages(p, used);
          std::memcpy(p, target_.data(), used);
          return n;
        });
        target_.swap(bigger);
      } else {
        target_.reserve(capacity);
      }
    }
    target_.resize_and_overwrite(target_.capacity(), [](char*, std::size_t n) { return n; });
    pos_ = target_.data() + used;
    capacity_end_ = target_.data() + target_.size();
    end_ = target_.size() < kMapFrom ? capacity_end_ : pos_;
    if (writable && static_cast<std::size_t>(end_ - pos_) < need) map_ahead(need);
  }
  // Makes at least `n` bytes past the cursor writable (the storage has them),
  // mapping a step of pages at a time.
  void map_ahead(std::size_t n) {
    std::size_t wanted = std::max(static_cast<std::size_t>(pos_ + n - end_), kMapStep);
    std::size_t step = std::min(wanted, static_cast<std::size_t>(capacity_end_ - end_));
    populate_pages(end_, step);
    end_ += step;
  }

  std::string& target_;
  char* pos_ = nullptr;
  char* end_ = nullptr;           // the end of the part mapped so far
  char* capacity_end_ = nullptr;  // the end of the string's storage
};

}  // namespace velm
