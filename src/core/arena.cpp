/*
 * Implements the bump arena behind document memory. When the inline fast path runs short, refill
 * hands out memory from chunks that double in size and maps their pages in steps. Arenas filled on
 * other threads are chained into an owning arena, and DocumentArena installs its arena as the
 * thread's current one, restoring the outer one when it ends. The arena is then deleted at once or
 * on a background thread.
 */
#include "core/arena.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/platform/platform.hpp"

namespace velm {

namespace {

std::atomic<bool> huge_page_buffers{false};
constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;

}  // namespace

namespace detail {

// Each adopted arena's link is cleared before it is deleted, so its destructor does not walk the
// rest of the chain again; the loop frees the chain one arena at a time instead.
Arena::~Arena() {
  for (void* chunk : chunks) std::free(chunk);
  while (adopted != nullptr) {
    Arena* next = std::exchange(adopted->adopted, nullptr);
    delete adopted;
    adopted = next;
  }
}

void* Arena::refill(std::size_t size) {
  // With next_chunk at 256 KiB, any request over 64 KiB gets its own malloc block; pos and end
  // stay put, so the current chunk keeps serving small blocks.
  if (size > next_chunk / 4) {
    // Large blocks get a chunk of their own and leave the current one in use.
    void* block = std::malloc(size);
    if (block == nullptr) throw std::bad_alloc();
    chunks.push_back(block);
    populate_pages(block, size);
    return block;
  }
  // Whatever is left of the old chunk is abandoned for the new one.
  if (static_cast<std::size_t>(chunk_end - pos) < size) {
    void* chunk = std::malloc(next_chunk);
    if (chunk == nullptr) throw std::bad_alloc();
    chunks.push_back(chunk);
    pos = end = static_cast<char*>(chunk);
    chunk_end = pos + next_chunk;
    // The first chunk counts as handed out whole, so it is never populated in steps.
    if (next_chunk == kFirstChunk) end = chunk_end;  // small documents take page faults as they come
    // Chunk sizes run 256 KiB, 512 KiB, 1 MiB and so on, capped at 64 MiB.
    if (next_chunk < kMaxChunk) next_chunk *= 2;
  }
  if (static_cast<std::size_t>(end - pos) < size) {
    char* step_end = end + std::min<std::size_t>(kStep, static_cast<std::size_t>(chunk_end - end));
    // A request larger than one step stretches the step to cover it.
    if (step_end < pos + size) step_end = pos + size;
    populate_pages(end, static_cast<std::size_t>(step_end - end));
    end = step_end;
  }
  char* p = pos;
  pos += size;
  return p;
}

Arena* new_arena() { return new Arena(); }

void delete_arena(Arena* arena) noexcept { delete arena; }

void adopt_arena(Arena* into, Arena* from) noexcept {
  // `from` brings its own adopted chain along: append it after `from`.
  Arena* last = from;
  while (last->adopted != nullptr) last = last->adopted;
  // Splices the chain headed by `from` in front of what `into` already adopted, walking only the
  // chain of `from`.
  last->adopted = into->adopted;
  into->adopted = from;
}

}  // namespace detail

void allow_huge_page_buffers() noexcept { huge_page_buffers.store(true, std::memory_order_relaxed); }

void advise_huge_pages(const std::string& buffer) noexcept {
  if (buffer.capacity() >= kHugePage && huge_page_buffers.load(std::memory_order_relaxed)) {
    platform::advise_huge_pages(const_cast<char*>(buffer.data()), buffer.capacity());
  }
}

void populate_pages(void* p, std::size_t n) noexcept { platform::populate_pages(p, n); }

// The previous current arena is kept so that nested scopes unwind in order.
DocumentArena::DocumentArena() : arena_(new detail::Arena()), outer_(detail::current_arena) {
  detail::current_arena = arena_;
}

DocumentArena::~DocumentArena() { end(); }

detail::Arena* DocumentArena::detach() noexcept {
  if (arena_ != nullptr) detail::current_arena = outer_;
  // A second call finds arena_ null, restores nothing and returns null.
  return std::exchange(arena_, nullptr);
}

void DocumentArena::end() noexcept { delete detach(); }

DocumentArena::Release DocumentArena::end_in_background() noexcept {
  Release release;
  detail::Arena* arena = detach();
  if (arena == nullptr) return release;
  try {
    // The Release holds the thread that deletes the arena; if no thread can start, the arena is
    // deleted here instead.
    release.thread_.start([arena]() noexcept { delete arena; });
  } catch (...) {
    delete arena;  // no thread to be had
  }
  return release;
}

}  // namespace velm
