// The paths origins write and read: keys joined by `.`, `[n]` for an array
// element, and a key that could not be read back plainly written in quotes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/path.hpp"

namespace velm {

// A key is written as it is unless it is empty or holds `.`, `[`, `]`, `"`,
// `\`, whitespace, a control character or a character that is invisible or
// reorders text (U+00A0, U+00AD, U+1680, U+180E, U+2000-U+200F,
// U+2028-U+202F, U+205F-U+206F, U+3000, U+FEFF), or bytes that are not UTF-8.
// Such a key is written in double quotes with JSON's escapes (`\"`, `\\`, `\t`,
// `\n`, `\r`, `\b`, `\f`, and `\uXXXX` for the other characters named above
// but the space), and `\xNN` for a byte that is not UTF-8. So every path
// names exactly one place, and none can hide or reorder what a terminal shows.
void append_origin_key(std::string& out, std::string_view key);
void append_origin_path(std::string& out, const Path& path);
std::string origin_path(const Path& path);

// The inverse of origin_path. A key needs no quotes unless it is empty or
// holds `.`, `[`, `]` or `"`, so any path without such keys reads as
// parse_path reads it. The first segment is a key.
std::expected<Path, PathError> parse_origin_path(std::string_view text);

}  // namespace velm
