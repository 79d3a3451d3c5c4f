// Text shown to a person: control characters and bytes that are not UTF-8 made
// visible, so that nothing read from an input can drive the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm {

// Appends `text` with every control character written as an escape: C0 and DEL
// as \xNN (\x1b), C1 (U+0080..U+009F, encoded in UTF-8) as \u{NN} (\u{9b}), the
// line and paragraph separators and the bidirectional controls (U+2028,
// U+2029, U+202A..U+202E, U+2066..U+2069) as \u{NNNN} (\u{202e}), and
// each byte of an invalid UTF-8 sequence as \xNN (\xff). With `keep_line_feeds`
// a line feed stays a line break. Everything else is copied unchanged.
void append_visible(std::string& out, std::string_view text, bool keep_line_feeds = false);
std::string visible(std::string_view text, bool keep_line_feeds = false);

// A report of several lines for a terminal: line feeds kept, every line made
// visible as above, and a line of more than `max_line` bytes cut in the middle
// (at character boundaries), "..." standing for what was left out.
void append_report_text(std::string& out, std::string_view text, std::size_t max_line = 1000);

// Whether UTF-8 text holds a line or paragraph separator or a bidirectional
// control (U+2028, U+2029, U+202A..U+202E, U+2066..U+2069).
bool has_reordering(std::string_view text) noexcept;
// Rewrites each of those characters in JSON text, from byte `from` on, as
// its escape (\u202e): they can only stand inside strings, where the escape
// means the same character.
void escape_reordering_in_json(std::string& json, std::size_t from = 0);

// Characters (not bytes) of UTF-8 text.
std::size_t char_count(std::string_view utf8) noexcept;

}  // namespace velm
