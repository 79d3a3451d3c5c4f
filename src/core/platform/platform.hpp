// What velm asks of the operating system: files, standard streams, page advice, processors, threads with a
// chosen stack, randomness and error texts. The rest of velm includes no system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

// One implementation is compiled in: POSIX (Linux, macOS and the other Unix
// systems), Windows, or the portable one, in standard C++ only, which any
// other system gets and which a build can ask for by defining
// VELM_PLATFORM_PORTABLE.
#if defined(VELM_PLATFORM_PORTABLE)
#elif defined(_WIN32)
#define VELM_PLATFORM_WINDOWS 1
#elif defined(__unix__) || defined(__APPLE__)
#define VELM_PLATFORM_POSIX 1
#else
#define VELM_PLATFORM_PORTABLE 1
#endif

namespace velm::platform {

// ---- errors ---------------------------------------------------------------------

// The system's description of an error code of this platform (an errno value,
// or a Windows error code), without a trailing period or line break.
std::string error_text(int code);
OsError::Kind error_kind(int code) noexcept;
// Whether a failed write means that the reader went away.
bool is_broken_pipe(const OsError& error) noexcept;

// ---- files ----------------------------------------------------------------------

struct PathStatus {
  enum class Kind { Regular, Directory, Other };
  Kind kind;
  std::uint64_t size;  // of a regular file
};
// What a path names, following links; nothing when it cannot be told (it does
// not exist, or cannot be reached).
std::optional<PathStatus> path_status(const std::string& path) noexcept;

// A file open for reading: a named file, which it closes, or standard input.
class File {
 public:
  // Opens `path` (bytes, UTF-8 on Windows) for reading.
  static std::expected<File, OsError> open(const std::string& path);
  static File standard_input() noexcept;
#if defined(VELM_PLATFORM_POSIX)
  // A descriptor the caller keeps: the File neither closes it nor outlives it.
  static File borrow(int fd) noexcept { return File(fd, false); }
#endif

  // A moved-from File closes nothing.
  File(File&& other) noexcept { take(other); }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      take(other);
    }
    return *this;
  }
  ~File() { close(); }

  // Up to `size` bytes from the current position; 0 only at the end.
  std::expected<std::size_t, OsError> read(char* to, std::size_t size);
  // `size` bytes from `offset`, short only at the end of the file. Two threads
  // may read at once; the current position afterwards is unspecified.
  std::expected<std::size_t, OsError> read_at(char* to, std::size_t size, std::uint64_t offset);
  // The size of a regular file; nothing for a pipe, a terminal or a device.
  std::optional<std::uint64_t> regular_size() const noexcept;
  // The current position, when the file has one.
  std::optional<std::uint64_t> position() noexcept;
  std::expected<void, OsError> seek(std::uint64_t offset);

 private:
#if defined(VELM_PLATFORM_POSIX)
  using Handle = int;
#else
  using Handle = void*;  // a HANDLE, or a std::FILE*
#endif
  File(Handle handle, bool owned) noexcept : handle_(handle), owned_(owned) {}
  // Closes the handle when owned; each implementation has its own.
  void close() noexcept;
  void take(File& other) noexcept {
    handle_ = other.handle_;
    owned_ = std::exchange(other.owned_, false);
#if defined(VELM_PLATFORM_PORTABLE)
    regular_size_ = other.regular_size_;
#endif
  }

  Handle handle_;
  bool owned_;
#if defined(VELM_PLATFORM_PORTABLE)
  std::optional<std::uint64_t> regular_size_;  // found from the path at opening
#endif
};

// ---- standard streams -----------------------------------------------------------

enum class Stream { Out, Err };

// Writes the pieces in order, as one write where the system gathers them,
// retrying partial and interrupted writes.
std::expected<void, OsError> write_all(Stream stream, std::span<const std::string_view> pieces);
// Whether the stream is a terminal that shows styled text.
bool is_terminal(Stream stream) noexcept;

// ---- memory ---------------------------------------------------------------------

// Asks for huge pages for the whole 2 MiB blocks inside [p, p + n). A hint:
// nothing changes where it is not understood.
void advise_huge_pages(void* p, std::size_t n) noexcept;
// Maps the whole pages inside [p, p + n) at once, writable, rather than one
// fault at a time as they are first touched. A hint too.
void populate_pages(void* p, std::size_t n) noexcept;

// ---- processors and threads -----------------------------------------------------

// The processors this process may run on (its affinity where the system has
// one); at least 1.
unsigned usable_processors() noexcept;

// Calls run(arg) on a new thread whose stack is `stack_bytes` (rounded up to
// what the system takes) and waits for it to end. False when no such thread
// could be started. The portable implementation cannot choose a stack size:
// its thread has the default stack.
bool run_on_new_thread(std::size_t stack_bytes, void (*run)(void*), void* arg) noexcept;
// Whether run_on_new_thread gives its thread the stack asked for.
#if defined(VELM_PLATFORM_PORTABLE)
inline constexpr bool kThreadStackChosen = false;
#else
inline constexpr bool kThreadStackChosen = true;
#endif

// ---- randomness -----------------------------------------------------------------

// Fills [to, to + size) from the system's source of randomness, fit for keys
// an adversary must not guess. False when none could be had.
bool random_bytes(void* to, std::size_t size) noexcept;

}  // namespace velm::platform
