// Document memory: heap by default, or a bump arena for the length of one run.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "core/cores.hpp"

namespace velm {

namespace detail {

struct Arena {
  static constexpr std::size_t kFirstChunk = 256 * 1024;
  static constexpr std::size_t kMaxChunk = 64 * 1024 * 1024;
  // Past the first chunk, a document is large: its chunks are handed out in
  // steps whose pages are mapped in one call each (see populate_pages). What
  // is left of the last step of each arena is mapped for nothing, so steps
  // stay small: a run has several arenas (one per thread and split).
  static constexpr std::size_t kStep = 256 * 1024;

  std::vector<void*> chunks;
  char* pos = nullptr;
  char* end = nullptr;        // the end of the part handed out so far
  char* chunk_end = nullptr;  // the end of the current chunk
  std::size_t next_chunk = kFirstChunk;
  Arena* adopted = nullptr;  // arenas taken over, each linking to the next

  ~Arena();
  // `size` bytes (a multiple of 16) when the part handed out has less room.
  void* refill(std::size_t size);
};

// The arena of the innermost DocumentArena on this thread, or null.
// constinit: no dynamic initialisation, so no per-access TLS wrapper call.
inline constinit thread_local Arena* current_arena __attribute__((tls_model("initial-exec"))) = nullptr;

// Inline: a document allocates once per container and long string.
inline void* arena_alloc(Arena* arena, std::size_t size) {
  size = (size + 15) & ~std::size_t{15};
  if (static_cast<std::size_t>(arena->end - arena->pos) >= size) [[likely]] {
    char* p = arena->pos;
    arena->pos += size;
    return p;
  }
  return arena->refill(size);
}

// For work split across threads: a thread builds into an arena of its own,
// and the arena is handed to the arena of the run when the work is taken, so
// that everything built in it lives as long as the run.
Arena* new_arena();
void delete_arena(Arena* arena) noexcept;
// `into` takes `from` over, with everything allocated from it. No allocation.
void adopt_arena(Arena* into, Arena* from) noexcept;
}  // namespace detail

// While one of these lives on a thread, every document node, container and
// string allocated on that thread comes from one arena, frees are no-ops, and
// the whole arena is released at once when the scope ends. A run builds and
// drops a tree of millions of small allocations; this makes dropping it free.
// Every Value created inside the scope must be gone before it ends, and no
// Value created outside it may be destroyed inside it.
class DocumentArena {
 public:
  // Waits for memory handed to another thread by end_in_background().
  class Release {
   public:
    Release() = default;
    Release(Release&&) = default;
    Release& operator=(Release&&) = delete;

   private:
    friend class DocumentArena;
    Task thread_;
  };

  DocumentArena();
  ~DocumentArena();
  DocumentArena(const DocumentArena&) = delete;
  DocumentArena& operator=(const DocumentArena&) = delete;

  // End the scope early, once no Value of the arena is left: its memory goes
  // back to the system now, or on another thread, so that what the caller
  // does next (writing the output, say) overlaps it.
  void end() noexcept;
  [[nodiscard]] Release end_in_background() noexcept;

 private:
  // Ends the scope and hands the arena over (null when already ended).
  detail::Arena* detach() noexcept;

  detail::Arena* arena_;
  detail::Arena* outer_;
};

inline bool in_document_arena() noexcept { return detail::current_arena != nullptr; }

// Maps the whole pages inside [p, p + n) with one call, where the kernel offers
// it, instead of taking one page fault at a time as they are first written. The
// content is unchanged. For memory that is about to be written in full.
void populate_pages(void* p, std::size_t n) noexcept;

// The command's large buffers (the input texts, then the output written into
// the same storage) are filled and copied whole: backed by huge pages where
// the kernel offers them on request, they take far fewer page faults, TLB
// misses and page frees. Document arenas do not ask: their memory is filled a
// little at a time by many small allocations, and a huge page is cleared
// whole at its first touch, which cost more than it saved when measured.
// Only a process that ends with its run may ask: a buffer's storage comes from
// malloc and may stay in its heap once freed, where the advice would outlive
// the buffer in a long-lived caller of the library.
void allow_huge_page_buffers() noexcept;
// Asks for huge pages for the whole 2 MiB blocks inside the storage of `buffer`
// (its capacity, not only its size), once allowed; otherwise does nothing.
void advise_huge_pages(const std::string& buffer) noexcept;

inline void* doc_alloc(std::size_t size) {
  if (detail::current_arena != nullptr) return detail::arena_alloc(detail::current_arena, size);
  return ::operator new(size);
}

inline void doc_free(void* p) noexcept {
  if (detail::current_arena == nullptr) ::operator delete(p);
}

// The allocator of document containers.
template <class T>
struct DocAllocator {
  using value_type = T;
  DocAllocator() noexcept = default;
  template <class U>
  DocAllocator(const DocAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(doc_alloc(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { doc_free(p); }
  template <class U>
  bool operator==(const DocAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace velm
