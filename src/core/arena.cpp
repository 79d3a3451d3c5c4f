#include "core/arena.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace velm {

namespace detail {

struct Arena {
  static constexpr std::size_t kFirstChunk = 256 * 1024;
  static constexpr std::size_t kMaxChunk = 64 * 1024 * 1024;

  std::vector<void*> chunks;
  char* pos = nullptr;
  char* end = nullptr;
  std::size_t next_chunk = kFirstChunk;

  ~Arena() {
    for (void* chunk : chunks) std::free(chunk);
  }

  void* refill(std::size_t size) {
    if (size > next_chunk / 4) {
      // Large blocks get a chunk of their own and leave the current one in use.
      void* block = std::malloc(size);
      if (block == nullptr) throw std::bad_alloc();
      chunks.push_back(block);
      return block;
    }
    void* chunk = std::malloc(next_chunk);
    if (chunk == nullptr) throw std::bad_alloc();
    chunks.push_back(chunk);
    pos = static_cast<char*>(chunk);
    end = pos + next_chunk;
    if (next_chunk < kMaxChunk) next_chunk *= 2;
    char* p = pos;
    pos += size;
    return p;
  }
};

void* arena_alloc(Arena* arena, std::size_t size) {
  size = (size + 15) & ~std::size_t{15};
  if (static_cast<std::size_t>(arena->end - arena->pos) >= size) {
    char* p = arena->pos;
    arena->pos += size;
    return p;
  }
  return arena->refill(size);
}

}  // namespace detail

DocumentArena::DocumentArena() : arena_(new detail::Arena()), outer_(detail::current_arena) {
  detail::current_arena = arena_;
}

DocumentArena::~DocumentArena() {
  detail::current_arena = outer_;
  delete arena_;
}

}  // namespace velm
