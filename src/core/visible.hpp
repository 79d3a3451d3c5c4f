// Text shown to a person: control characters and bytes that are not UTF-8 made
// visible, so that nothing read from an input can drive the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm {

// Appends `text` with every control character written as an escape: C0 and DEL
// as \xNN (\x1b), C1 (U+0080..U+009F, encoded in UTF-8) as \u{NN} (\u{9b}), and
// each byte of an invalid UTF-8 sequence as \xNN (\xff). With `keep_line_feeds`
// a line feed stays a line break. Everything else is copied unchanged.
void append_visible(std::string& out, std::string_view text, bool keep_line_feeds = false);
std::string visible(std::string_view text, bool keep_line_feeds = false);

// A report of several lines for a terminal: line feeds kept, every line made
// visible as above, and a line of more than `max_line` bytes cut in the middle
// (at character boundaries), "..." standing for what was left out.
void append_report_text(std::string& out, std::string_view text, std::size_t max_line = 1000);

// Characters (not bytes) of UTF-8 text.
std::size_t char_count(std::string_view utf8) noexcept;

}  // namespace velm
