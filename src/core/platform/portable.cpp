// The platform layer in standard C++ alone, for systems without one of their
// own: files through <cstdio>, no page advice, threads with the default stack.
#include "core/platform/platform.hpp"
#include "core/platform/common.hpp"

#if defined(VELM_PLATFORM_PORTABLE)

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace velm::platform {

namespace {

// Handles in this implementation are std::FILE pointers stored as void*.
std::FILE* stream_of(void* handle) noexcept { return static_cast<std::FILE*>(handle); }

// The error of a failed library call: errno, which the C library need not set.
int last_error() noexcept { return errno != 0 ? errno : EIO; }

// The error of a failed call on `stream`, whose error flag it clears for the
// calls that follow.
int stream_error(std::FILE* stream) noexcept {
  // The code is taken before the flag is cleared. Clearing the flag keeps later ferror checks from
  // seeing this failure.
  int code = last_error();
  std::clearerr(stream);
  return code;
}

// A std::FILE has one position: reads at an offset take turns.
std::mutex positional_reads;

}  // namespace

// Texts come from the standard library's generic error category.
std::string error_text(int code) { return std::generic_category().message(code); }

std::optional<PathStatus> path_status(const std::string& path) noexcept {
  namespace fs = std::filesystem;
  std::error_code ec;
  // fs::status follows links. With an error code it reports failure through ec instead of
  // throwing.
  fs::file_status status = fs::status(fs::path(path), ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  if (fs::is_directory(status)) return PathStatus{PathStatus::Kind::Directory, 0};
  if (fs::is_regular_file(status)) {
    std::uintmax_t size = fs::file_size(fs::path(path), ec);
    // A size that cannot be read is given as 0 rather than failing the whole status.
    return PathStatus{PathStatus::Kind::Regular, ec ? 0 : static_cast<std::uint64_t>(size)};
  }
  return PathStatus{PathStatus::Kind::Other, 0};
}

std::expected<File, OsError> File::open(const std::string& path) {
  // Cleared so last_error reports the code of this fopen, or EIO when fopen sets none.
  errno = 0;
  // Binary mode, so the bytes come through without line-end translation.
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return std::unexpected(OsError{last_error()});
  File file(stream, true);
  // A std::FILE cannot report its size, so the size of a regular file is recorded once here; for
  // other kinds it stays empty.
  if (auto status = path_status(path); status && status->kind == PathStatus::Kind::Regular) {
    file.regular_size_ = status->size;
  }
  return file;
}

// Not owned, so close leaves stdin open.
File File::standard_input() noexcept { return File(stdin, false); }

void File::close() noexcept {
  if (owned_) std::fclose(stream_of(handle_));
  owned_ = false;
}

std::expected<std::size_t, OsError> File::read(char* to, std::size_t size) {
  std::FILE* stream = stream_of(handle_);
  for (;;) {
    errno = 0;
    std::size_t n = std::fread(to, 1, size, stream);
    // Any bytes read, or a clean end of file, return at once. Only a read of nothing with the
    // error flag set is an error, and EINTR retries the read.
    if (n > 0 || !std::ferror(stream)) return n;
    int code = stream_error(stream);
    if (code != EINTR) return std::unexpected(OsError{code});
  }
}

std::expected<std::size_t, OsError> File::read_at(char* to, std::size_t size, std::uint64_t offset) {
  // One mutex is shared by every File, since seek and read move the stream's single position. As a
  // result, reads at an offset in different files also take turns.
  std::lock_guard lock(positional_reads);
  if (auto at = seek(offset); !at) return std::unexpected(at.error());
  std::size_t done = 0;
  while (done < size) {
    auto n = read(to + done, size - done);
    if (!n) return std::unexpected(n.error());
    // 0 means end of file, so the count returned is short only there.
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

std::optional<std::uint64_t> File::regular_size() const noexcept { return regular_size_; }

std::optional<std::uint64_t> File::position() noexcept {
  // ftell returns -1 when the stream has no position.
  long at = std::ftell(stream_of(handle_));
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

std::expected<void, OsError> File::seek(std::uint64_t offset) {
  errno = 0;
  // The offset is narrowed to long, the type fseek takes.
  if (std::fseek(stream_of(handle_), static_cast<long>(offset), SEEK_SET) != 0) {
    return std::unexpected(OsError{last_error()});
  }
  return {};
}

std::expected<void, OsError> write_all(Stream stream, std::span<const std::string_view> pieces) {
  std::FILE* out = stream == Stream::Out ? stdout : stderr;
  errno = 0;
  for (std::string_view piece : pieces) {
    // Pieces are written one by one rather than gathered, and empty ones are skipped.
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      return std::unexpected(OsError{stream_error(out)});
    }
  }
  // Flushed so the text has left the stdio buffer before success is reported.
  if (std::fflush(out) != 0) return std::unexpected(OsError{stream_error(out)});
  return {};
}

// Standard C++ cannot tell a terminal: text is never styled.
bool is_terminal(Stream) noexcept { return false; }

void advise_huge_pages(void*, std::size_t) noexcept {}

void populate_pages(void*, std::size_t) noexcept {}

unsigned usable_processors() noexcept {
  return detail::hardware_processors();
}

// The stack size is ignored. std::thread throws system_error when no thread can start, which
// becomes false, and join waits for run to end.
bool run_on_new_thread(std::size_t, void (*run)(void*), void* arg) noexcept {
  try {
    std::thread(run, arg).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool random_bytes(void* to, std::size_t size) noexcept {
  try {
    std::random_device device;
    // Each draw stores one result_type word; any exception returns false.
    return detail::fill_from_words<std::random_device::result_type>(to, size, [&](auto& word) {
      word = device();
      return true;
    });
  } catch (...) {
    return false;
  }
}

}  // namespace velm::platform

#endif
