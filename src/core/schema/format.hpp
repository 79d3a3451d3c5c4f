// The `format` keyword's checks: whether a string is a date-time, an e-mail address, a URI, ...
#pragma once

#include <cstdint>
#include <string_view>

namespace velm::schema {

enum class FormatCheck : std::uint8_t { Valid, Invalid, Unknown };  // Unknown: a format we do not check

// Checks `text` against the format named `format` ("date-time", "ipv4", ...).
FormatCheck check_format(std::string_view format, std::string_view text);

}  // namespace velm::schema
