// UTF-8 validation and the lossy text form of byte strings (invalid sequences become U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velm {

bool is_valid_utf8(std::string_view bytes) noexcept;
// Length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 when it is not one.
std::size_t utf8_sequence_length(const char* p, const char* end) noexcept;
// `bytes` as text: every maximal invalid sequence is replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
inline void append_utf8(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Insertions, deletions and substitutions of bytes that turn `a` into `b`: how
// near a misspelt name is to one that exists.
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace velm
