// Pieces that more than one implementation of the platform layer is built
// from. Only the platform layer includes this.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <thread>

namespace velm::platform::detail {

// The processors the standard library counts, at least 1: what a system falls
// back on when it cannot tell which of them the process may run on.
inline unsigned hardware_processors() noexcept {
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// What a new thread runs, passed to the system's thread entry as one pointer.
struct ThreadCall {
  void (*run)(void*);
  void* arg;

  static void run_from(void* call) {
    auto* c = static_cast<ThreadCall*>(call);
    c->run(c->arg);
  }
};

// Fills [to, to + size) with the bytes of the words that `draw(word)` stores,
// in order, the last one cut to fit. False as soon as a draw fails.
template <class Word, class Draw>
bool fill_from_words(void* to, std::size_t size, Draw draw) {
  auto* p = static_cast<unsigned char*>(to);
  while (size > 0) {
    Word word;
    if (!draw(word)) return false;
    const std::size_t n = std::min(size, sizeof word);
    std::memcpy(p, &word, n);
    p += n;
    size -= n;
  }
  return true;
}

}  // namespace velm::platform::detail
