#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/key_spots.hpp"

namespace velm {
namespace {

// Line and column of every offset, counted the slow way.
TextSpot counted(const std::string& text, std::size_t offset) {
  TextSpot spot{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++spot.line;
      spot.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++spot.column;
    }
  }
  return spot;
}

TEST(SpotFinder, CountsLinesAndCharactersInAnyOrder) {
  const std::string text = "a\r\n\t\xC3\xA9x = 1\n\n\xF0\x9F\x98\x80 \"k\": 2\nlast";
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i <= text.size(); ++i) order.push_back(i);
  for (std::size_t i = text.size() + 1; i-- > 0;) order.push_back(i);
  for (std::size_t i = 0; i <= text.size(); i += 3) order.push_back(text.size() - i);
  SpotFinder finder(text);
  for (std::size_t offset : order) EXPECT_EQ(finder.at(offset), counted(text, offset)) << offset;
  // The key after the CRLF line, a tab and a two-byte character: line 2, column 3.
  EXPECT_EQ(SpotFinder(text).at(text.find('x')), (TextSpot{2, 3}));
}

}  // namespace
}  // namespace velm
