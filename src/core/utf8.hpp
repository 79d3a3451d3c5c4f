// UTF-8 validation and the lossy text form of byte strings (invalid sequences become U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace velm {

bool is_valid_utf8(std::string_view bytes) noexcept;
// Length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 when it is not one.
std::size_t utf8_sequence_length(const char* p, const char* end) noexcept;
// `bytes` as text: every maximal invalid sequence is replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Insertions, deletions and substitutions of bytes that turn `a` into `b`: how
// near a misspelt name is to one that exists.
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace velm
