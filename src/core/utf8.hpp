// UTF-8 validation and the lossy text form of byte strings (invalid sequences become U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace velm {

bool is_valid_utf8(std::string_view bytes) noexcept;
// `bytes` as text: every maximal invalid sequence is replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velm
