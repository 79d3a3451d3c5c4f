// The platform layer on Windows: files through handles, so that a failure
// carries the system's own error code and text, and paths in UTF-8.
#define _CRT_RAND_S  // rand_s, declared by <stdlib.h> only when asked for before its first inclusion
#include <stdlib.h>

#include "core/platform/platform.hpp"
#include "core/platform/common.hpp"

#if defined(VELM_PLATFORM_WINDOWS)

#include <algorithm>
#include <bit>

#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>

#if !defined(ENABLE_VIRTUAL_TERMINAL_PROCESSING)
// The console mode bit that makes a console interpret escape sequences, defined here in case the
// SDK headers in use do not declare it.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace velm::platform {

namespace {

// Handles travel through the portable layer as void*; this turns one back into the system's handle
// type.
HANDLE handle_of(void* handle) noexcept { return static_cast<HANDLE>(handle); }

// Reads the calling thread's last error code, so it must run right after the failing call, before
// any other call that could reset it.
OsError last_error() noexcept { return OsError{static_cast<int>(::GetLastError())}; }

// A path in UTF-16, as the system's wide calls take it; nothing when it is not UTF-8.
std::optional<std::wstring> wide_path(const std::string& path) {
  // The conversion call reports zero characters for empty input, which would otherwise read as
  // invalid UTF-8.
  if (path.empty()) return std::wstring();
  // A first call with no buffer only measures; MB_ERR_INVALID_CHARS makes it return 0 on any
  // invalid sequence, and the explicit length means no terminating null is counted.
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  // Sized first so the second call writes straight into the string; its result goes unchecked
  // because the same input was just measured.
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(), n);
  return wide;
}

// One call reads or writes at most this much: the counts are 32-bit.
constexpr std::size_t kMaxTransfer = 1u << 30;

HANDLE standard_handle(Stream stream) noexcept {
  // Any stream other than Out maps to standard error.
  return ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

std::string error_text(int code) {
  // Language 0 lets the system choose; a message longer than the buffer, or an unknown code, makes
  // the call return 0 and so gives an empty text.
  char buf[512];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  // n counts the characters written, without the terminating null.
  std::string text(buf, n);
  // System messages end in a period and a line break; trimming them leaves, for example, "The
  // system cannot find the file specified", ready to set inside a longer sentence.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "Unknown error" : text;
}

// Groups system codes into the kinds the portable layer tells apart; sharing and lock violations
// count as permission errors, since the file is there but cannot be used.
OsError::Kind error_kind(int code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return OsError::Kind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return OsError::Kind::PermissionDenied;
    default: return OsError::Kind::Other;
  }
}

bool is_broken_pipe(const OsError& error) noexcept {
  // ERROR_NO_DATA is the code for a pipe that is being closed, so both mean the reader went away.
  return error.code == ERROR_BROKEN_PIPE || error.code == ERROR_NO_DATA;
}

std::optional<PathStatus> path_status(const std::string& path) noexcept {
  // The conversion allocates; the try turns an allocation failure into no status, which keeps the
  // noexcept promise.
  try {
    auto wide = wide_path(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A path that is not UTF-8 and any failed query, a missing path included, both give nothing.
    if (!wide || !::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return PathStatus{PathStatus::Kind::Directory, 0};
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return PathStatus{PathStatus::Kind::Other, 0};
    // The size comes in two 32-bit halves: high 1 and low 16 give 4294967312.
    return PathStatus{PathStatus::Kind::Regular,
                      static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow};
  } catch (...) {
    return std::nullopt;
  }
}

std::expected<File, OsError> File::open(const std::string& path) {
  auto wide = wide_path(path);
  // A path that is not UTF-8 fails with a real system code, so it gets the system's message like
  // any other failure.
  if (!wide) return std::unexpected(OsError{ERROR_NO_UNICODE_TRANSLATION});
  // Opened for reading only, but sharing read, write and delete, so other processes may change,
  // rename or delete the file while it is open; OPEN_EXISTING never creates it.
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  // Marked owned, so close releases the handle.
  return File(handle, true);
}

// Standard input is borrowed, not owned, so close leaves the process's handle open.
File File::standard_input() noexcept { return File(::GetStdHandle(STD_INPUT_HANDLE), false); }

void File::close() noexcept {
  // Clearing the flag makes a second close do nothing.
  if (owned_) ::CloseHandle(handle_of(handle_));
  owned_ = false;
}

std::expected<std::size_t, OsError> File::read(char* to, std::size_t size) {
  DWORD got = 0;
  // One call may return fewer bytes than asked, and a request over 1 GiB is cut to 1 GiB; a
  // successful read of zero bytes means end of file.
  if (!::ReadFile(handle_of(handle_), to, static_cast<DWORD>(std::min(size, kMaxTransfer)), &got, nullptr)) {
    // A pipe whose writer closed it has ended.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(last_error());
  }
  return got;
}

// Loops because a single read may return less than asked, and stops early only at end of file, so
// a result below size means the file ended first.
std::expected<std::size_t, OsError> File::read_at(char* to, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    // A fresh OVERLAPPED carries each absolute offset, split into 32-bit halves: 0x100000010 gives
    // Offset 0x10 and OffsetHigh 1.
    OVERLAPPED at{};
    const std::uint64_t from = offset + done;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), to + done, static_cast<DWORD>(std::min(size - done, kMaxTransfer)), &got,
                    &at)) {
      // A read at or past the end through an offset can fail with ERROR_HANDLE_EOF instead of
      // returning zero; both cases end with the count so far.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::optional<std::uint64_t> File::regular_size() const noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  // Only disk files that are not directories have a size; pipes, consoles and character devices
  // give nothing.
  if (::GetFileType(handle_of(handle_)) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handle_of(handle_), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
}

std::optional<std::uint64_t> File::position() noexcept {
  LARGE_INTEGER zero{}, at{};
  // The current position is read by moving the pointer zero bytes from where it is; handles that
  // are not disk files give nothing.
  if (::GetFileType(handle_of(handle_)) != FILE_TYPE_DISK ||
      !::SetFilePointerEx(handle_of(handle_), zero, &at, FILE_CURRENT)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(at.QuadPart);
}

std::expected<void, OsError> File::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_of(handle_), to, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
  return {};
}

// Writes each piece in order and loops on short writes; the first failure returns at once, so the
// pieces before it stay written.
std::expected<void, OsError> write_all(Stream stream, std::span<const std::string_view> pieces) {
  HANDLE out = standard_handle(stream);
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      DWORD wrote = 0;
      if (!::WriteFile(out, piece.data(), static_cast<DWORD>(std::min(piece.size(), kMaxTransfer)), &wrote, nullptr)) {
        return std::unexpected(last_error());
      }
      piece.remove_prefix(wrote);
    }
  }
  return {};
}

// A console shows styled text once it is asked to interpret escape sequences
// (Windows 10 and later); redirected output is never styled.
bool is_terminal(Stream stream) noexcept {
  HANDLE out = standard_handle(stream);
  DWORD mode = 0;
  // GetConsoleMode fails for any handle that is not a console, such as a redirected file or pipe,
  // which therefore counts as no terminal.
  if (!::GetConsoleMode(out, &mode)) return false;
  // Either the mode is on already or it is switched on here, so asking also changes the console's
  // mode for the process.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// On this platform the hint is accepted and ignored.
void advise_huge_pages(void*, std::size_t) noexcept {}

// On this platform pre-faulting is accepted and ignored.
void populate_pages(void*, std::size_t) noexcept {}

unsigned usable_processors() noexcept {
  DWORD_PTR process = 0, system = 0;
  // Counts the processors in the process's affinity mask; a failed call or an empty mask falls
  // back to the hardware count.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    // The mask is widened to 64 bits for popcount: mask 0b1011 gives 3.
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return detail::hardware_processors();
}

// Runs run(arg) on a new thread with the given stack and waits for it to end, so call may live in
// this frame: the wait outlasts the thread.
bool run_on_new_thread(std::size_t stack_bytes, void (*run)(void*), void* arg) noexcept {
  detail::ThreadCall call{run, arg};
  HANDLE thread = ::CreateThread(
      nullptr, stack_bytes,
      [](LPVOID p) -> DWORD {
        detail::ThreadCall::run_from(p);
        return 0;
      },
      &call, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // False only when the thread could not be created, in which case run never ran.
  if (thread == nullptr) return false;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return true;
}

bool random_bytes(void* to, std::size_t size) noexcept {
  // rand_s fills one unsigned int per call from the system's generator; each word reports success
  // only when rand_s returns 0.
  return detail::fill_from_words<unsigned int>(to, size, [](unsigned int& word) { return ::rand_s(&word) == 0; });
}

}  // namespace velm::platform

#endif
