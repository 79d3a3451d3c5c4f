#include <gtest/gtest.h>

#include <string>

#include "core/visible.hpp"

namespace velm {
namespace {

TEST(Visible, ControlCharactersAndInvalidBytesAreEscaped) {
  struct Case {
    std::string text;
    const char* shown;
  };
  const Case cases[] = {
      {"plain text, `quoted` \\ and \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "plain text, `quoted` \\ and \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"k\x1B]0;PWNED\x07", "k\\x1b]0;PWNED\\x07"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\r\n\x7F", "\\x09\\x0d\\x0a\\x7f"},
      // C1 controls as characters, and the same bytes where they are not UTF-8.
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\\u{80}\\u{9b}\\u{9f}\xC2\xA0"},
      {"\x9B\xFF", "\\x9b\\xff"},
      {"\xC3", "\\xc3"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xC0\xAF", "\\xc0\\xaf"},           // an overlong '/'
      // Characters that reorder or break a line: every bidirectional control
      // and both separators, and their neighbours, which stay.
      {"a\xE2\x80\xAE" "b\xE2\x80\xAA" "c\xE2\x81\xA6" "d\xE2\x81\xA9" "e", "a\\u{202e}b\\u{202a}c\\u{2066}d\\u{2069}e"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAC\xE2\x80\xAD", "\\u{2028}\\u{2029}\\u{202c}\\u{202d}"},
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible(c.text), c.shown) << c.shown;
  EXPECT_EQ(visible("hint\nline\r\n", true), "hint\nline\\x0d\n");
}

TEST(Visible, ReportLinesAreCutInTheMiddle) {
  std::string out;
  append_report_text(out, "short\x07\n" + std::string(30, 'a') + std::string(30, 'b') + "\nhelp: x", 20);
  EXPECT_EQ(out, "short\\x07\naaaaaaaaaa...bbbbbbbbbb\nhelp: x");
  // Cuts fall between characters.
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "\xC3\xA9";
  out.clear();
  append_report_text(out, wide, 21);
  EXPECT_EQ(out, std::string(wide, 0, 10) + "..." + std::string(wide, 0, 10));
}

}  // namespace
}  // namespace velm
