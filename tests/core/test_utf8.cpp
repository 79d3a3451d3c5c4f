#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"

namespace velm {
namespace {

// Every sequence, valid or not, is checked at every position of ASCII text
// around the widths the check skips at once, and at the very end.
TEST(Utf8, SequencesAreJudgedAtEveryPosition) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"\xC3\xA9", true},          {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  {"\xEF\xBB\xBF", true},     {"\x80", false},
      {"\xBF", false},             {"\xC0\x80", false},        {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},     {"\xED\xA0\x80", false},    {"\xF0\x80\x80\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false}, {"\xFF", false},
      {"\xC3", false},             {"\xE2\x82", false},        {"\xF0\x9F\x98", false},
      {"\xC3\x41", false},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 70; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{40}}) {
        std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " bytes before, " << after << " after";
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'x')));
}

}  // namespace
}  // namespace velm
