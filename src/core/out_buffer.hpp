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
  // Another writer fills the string's storage from the top down, so this one
  // may only write the part it has claimed. When no more can be claimed, the
  // writing goes on at the start of new storage, and the old one, with the
  // text so far and the other writer's, goes to the fence: the string then
  // holds only what came after.
  class Fence {
   public:
    // Claims the storage up to at least `need` bytes from its start, up to
    // `want` if it is free; returns the end of what this writer now holds,
    // or 0 when `need` cannot be had.
    virtual std::size_t extend(std::size_t need, std::size_t want) noexcept = 0;
    // The old storage, this writer's text being its first `used` bytes.
    virtual void keep(std::string storage, std::size_t used) noexcept = 0;

   protected:
    ~Fence() = default;
  };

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
    if (fence_ != nullptr || static_cast<std::size_t>(capacity_end_ - pos_) >= n) return;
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
  // Checked appends, for cold paths. Inlined everywhere all the same: a call
  // would also lose the length of a literal.
  [[gnu::always_inline]] void append(std::string_view text) {
    room(text.size());
    put(text);
  }
  [[gnu::always_inline]] void append(char c) {
    room(1);
    put(c);
  }
  char* cursor() noexcept { return pos_; }
  void advance(char* to) noexcept { pos_ = to; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(pos_ - target_.data()); }
  // The storage's first byte and the end of what may be written now.
  char* storage() noexcept { return target_.data(); }
  std::size_t writable_end() const noexcept { return static_cast<std::size_t>(end_ - target_.data()); }
  std::size_t capacity() const noexcept { return static_cast<std::size_t>(capacity_end_ - target_.data()); }
  // From now on room comes from `fence` (null: no fence). A fence is set on
  // the string's first storage only: once the text has moved, none is needed.
  void set_fence(Fence* fence) noexcept { fence_ = fence; }
  bool fenced() const noexcept { return fence_ != nullptr; }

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
  // Small enough that a buffer which stays small (the writer's second thread
  // keeps only what does not fit elsewhere) maps little it never writes.
  static constexpr std::size_t kMapStep = 256 * 1024;
  // What a fenced buffer asks for beyond its immediate need.
  static constexpr std::size_t kClaimStep = 64 * 1024;

  // Kept out of line so that room() and the appends inline to a compare and a store.
  [[gnu::noinline]] void make_room(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(pos_ - target_.data());
    if (fence_ != nullptr) {
      if (std::size_t end = fence_->extend(used + n, used + std::max(n, kClaimStep)); end != 0) {
        end_ = target_.data() + end;  // storage another writer has touched: mapped already
        return;
      }
      move_out(used, n);
      return;
    }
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
        bigger.reserve(capacity);
        advise_huge_pages(bigger);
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
  // Goes on in new storage, as large as the old one (its pages are mapped as
  // they are reached); the old storage and the text in it go to the fence.
  void move_out(std::size_t used, std::size_t need) {
    std::string fresh;
    fresh.reserve(std::max(target_.capacity(), need));
    advise_huge_pages(fresh);
    target_.swap(fresh);
    fence_->keep(std::move(fresh), used);
    fence_ = nullptr;
    grow(0, need);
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
  Fence* fence_ = nullptr;
  char* pos_ = nullptr;
  char* end_ = nullptr;           // the end of the part mapped so far
  char* capacity_end_ = nullptr;  // the end of the string's storage
};

}  // namespace velm
