// The platform layer on Linux, macOS and the other Unix systems.
#include "core/platform/platform.hpp"
#include "core/platform/common.hpp"

#if defined(VELM_PLATFORM_POSIX)

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <sys/random.h>
#endif
#if defined(__APPLE__)
#include <stdlib.h>  // arc4random_buf
#endif

#if !defined(IOV_MAX)
// Bounds how many pieces write_all passes to one writev.
#define IOV_MAX 16  // the least POSIX allows
#endif

namespace velm::platform {

namespace {

// strerror_r comes in two kinds: GNU's returns the text, which may or may not
// be `buf`; the XSI one fills `buf` and returns 0.
[[maybe_unused]] const char* error_text_of(const char* text, const char*) noexcept { return text; }
// The XSI form: 0 means buf holds the text.
[[maybe_unused]] const char* error_text_of(int status, const char* buf) noexcept {
  return status == 0 ? buf : "Unknown error";
}

// Gives `advice` for the whole blocks of `block` bytes (a power of two) inside
// [p, p + n). Best effort: a kernel that does not know the advice refuses it,
// and nothing changes.
[[maybe_unused]] void advise_inside(void* p, std::size_t n, std::uintptr_t block, int advice) noexcept {
  // Rounds p up and p + n down to multiples of block. With a 2 MiB block, p at 0x100000 and n of
  // 0x500000, the advice covers 0x200000 to 0x600000, which is 4 MiB.
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + block - 1) & ~(block - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(block - 1);
  // A range holding no whole block gets no call, and the madvise result is ignored.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

int descriptor(Stream stream) noexcept { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

std::string error_text(int code) {
  char buf[256];
  // Overload resolution on strerror_r's return type picks the matching error_text_of, so either
  // kind compiles.
  return error_text_of(strerror_r(code, buf, sizeof buf), buf);
}

std::optional<PathStatus> path_status(const std::string& path) noexcept {
  struct stat st;
  // stat follows links; any failure, including a missing path, gives nothing.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return PathStatus{PathStatus::Kind::Directory, 0};
  if (S_ISREG(st.st_mode)) return PathStatus{PathStatus::Kind::Regular, static_cast<std::uint64_t>(st.st_size)};
  return PathStatus{PathStatus::Kind::Other, 0};
}

std::expected<File, OsError> File::open(const std::string& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from passing to programs this process executes. open is
    // retried while interrupted.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(OsError{errno});
  return File(fd, true);
}

File File::standard_input() noexcept { return File(STDIN_FILENO, false); }

void File::close() noexcept {
  if (owned_) ::close(handle_);
  owned_ = false;
}

std::expected<std::size_t, OsError> File::read(char* to, std::size_t size) {
  for (;;) {
    // Interrupted reads are retried, and 0 is returned only at end of input.
    ssize_t n = ::read(handle_, to, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(OsError{errno});
  }
}

std::expected<std::size_t, OsError> File::read_at(char* to, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the file position alone, so reads at offsets do not disturb read(). After a
    // short read it continues at offset + done until size bytes are read or the file ends.
    ssize_t n = ::pread(handle_, to + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{errno});
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<std::uint64_t> File::regular_size() const noexcept {
  struct stat st;
  // Asked of the descriptor on each call. Pipes, terminals and devices are not regular files, so
  // they give nothing.
  if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> File::position() noexcept {
  // lseek fails on a pipe or terminal, which gives nothing.
  off_t at = ::lseek(handle_, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

std::expected<void, OsError> File::seek(std::uint64_t offset) {
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(OsError{errno});
  return {};
}

std::expected<void, OsError> write_all(Stream stream, std::span<const std::string_view> pieces) {
  // More pieces than IOV_MAX are joined into one string and written as a single piece, so the
  // recursive call does not join again.
  if (pieces.size() > IOV_MAX) {
    // More pieces than one call takes are joined first.
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    std::string_view whole = joined;
    return write_all(stream, std::span(&whole, 1));
  }
  const int fd = descriptor(stream);
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    // Empty pieces are left out, so every remaining iovec has a nonzero length.
    if (!piece.empty()) iov.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    // writev may write fewer bytes than asked, so the loop resumes from the first byte not yet
    // written.
    ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{errno});
    }
    auto done = static_cast<std::size_t>(n);
    while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (done > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return {};
}

// isatty returns 1 only for a terminal.
bool is_terminal(Stream stream) noexcept { return ::isatty(descriptor(stream)) == 1; }

void advise_huge_pages(void* p, std::size_t n) noexcept {
#if defined(MADV_HUGEPAGE)
  // Huge pages are taken as 2 MiB blocks; where MADV_HUGEPAGE is not defined this does nothing.
  advise_inside(p, n, 2 * 1024 * 1024, MADV_HUGEPAGE);
#else
  (void)p, (void)n;
#endif
}

void populate_pages(void* p, std::size_t n) noexcept {
#if defined(MADV_POPULATE_WRITE)
  // Older kernels refuse the advice, and the pages then fault in as usual.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The page size is read once, on first use, and the advice covers only the whole pages inside
  // the range.
  advise_inside(p, n, page, MADV_POPULATE_WRITE);
#else
  (void)p, (void)n;
#endif
}

unsigned usable_processors() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // On Linux the affinity mask gives the count. If it cannot be read, or on other systems, the
  // standard library's count is used.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return detail::hardware_processors();
}

bool run_on_new_thread(std::size_t stack_bytes, void (*run)(void*), void* arg) noexcept {
  // Lives on this function's stack; the thread reads it while this function waits in pthread_join.
  detail::ThreadCall call{run, arg};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Sizes below the system's least, or not a whole number of pages, are raised to fit.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t bytes = std::max(stack_bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  // With 4096-byte pages, 100000 requested bytes become 102400.
  bytes = (bytes + page - 1) / page * page;
  pthread_t thread;
  // pthread_create runs only when the stack size was accepted. The lambda has no captures, so it
  // converts to the function pointer pthread_create takes.
  bool started = pthread_attr_setstacksize(&attr, bytes) == 0 &&
                 pthread_create(
                     &thread, &attr,
                     [](void* p) -> void* {
                       detail::ThreadCall::run_from(p);
                       return nullptr;
                     },
                     &call) == 0;
  // The attributes are destroyed whether or not the thread started.
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

bool random_bytes(void* to, std::size_t size) noexcept {
  auto* p = static_cast<unsigned char*>(to);
#if defined(__APPLE__)
  ::arc4random_buf(p, size);
  // arc4random_buf reports no failure, so this path always returns true.
  return true;
#else
#if defined(__linux__)
  // getrandom (Linux 3.17, glibc 2.25) blocks only until the system's pool is
  // first seeded, early in boot.
  while (size > 0) {
    // getrandom may return fewer bytes than asked; the loop advances past them and asks again.
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) break;  // a kernel without it: the device below
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  // All bytes came from getrandom; otherwise the device supplies the rest.
  if (size == 0) return true;
#endif
  int fd;
  do {
    // Reached on Linux only when getrandom is missing, and always on other Unix systems.
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error stops reading; the result then reports failure, since bytes remain.
    if (n <= 0) break;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return size == 0;
#endif
}

}  // namespace velm::platform

#endif
