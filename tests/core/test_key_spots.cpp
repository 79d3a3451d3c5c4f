#include <gtest/gtest.h>

#include <algorithm>

#include <random>
#include <string>
#include <vector>

#include "core/value.hpp"

#include "core/origin/key_spots.hpp"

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

// Long texts go a block at a time: breaks and multi-byte characters at every
// place in a block and across blocks, asked in order and out of it.
TEST(SpotFinder, CountsBlocksOfLongTextsAsOneCharacterAtATime) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", " ", "\n", "\r\n", "\xC3\xA9", "\xE6\x9D\xB1", "\xF0\x9F\x98\x80", "\t",
                                           std::string(40, 'x'), std::string(300, ' ')};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const std::size_t n = rng() % 120;
    for (std::size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0, k = rng() % 40; i < k; ++i) offsets.push_back(rng() % (text.size() + 1));
    if (round % 2 == 0) std::sort(offsets.begin(), offsets.end());
    offsets.push_back(text.size());
    SpotFinder finder(text);
    for (std::size_t offset : offsets) {
      ASSERT_EQ(finder.at(offset), counted(text, offset)) << "round " << round << ", offset " << offset;
    }
  }
}

// The record finds every object by address, through many growths of its
// table, and a later record of an object replaces the earlier one.
TEST(KeySpots, FindsEachObjectsRunAndTheLastRecordOfIt) {
  std::vector<Value> objects;
  for (int i = 0; i < 5000; ++i) {
    Object obj;
    obj.insert(Str("k"), Value::from_int(i));
    objects.push_back(Value::object(std::move(obj)));
  }
  KeySpots spots;
  for (std::size_t i = 0; i < objects.size(); i += 2) {
    const std::size_t first = spots.reserve(i % 3 + 1);
    for (std::size_t k = 0; k <= i % 3; ++k) spots.spot(first + k) = TextSpot{i + 1, k + 1};
    spots.adopt(objects[i].as_object(), first, i % 3 + 1);
  }
  const std::vector<TextSpot> again = {{9, 9}};
  spots.set_all(objects[10].as_object(), again);
  EXPECT_EQ(spots.objects(), 2500u);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::span<const TextSpot> run = spots.of(objects[i].as_object());
    if (i == 10) {
      EXPECT_EQ(std::vector<TextSpot>(run.begin(), run.end()), again);
    } else if (i % 2 == 1) {
      EXPECT_TRUE(run.empty()) << i;
    } else {
      ASSERT_EQ(run.size(), i % 3 + 1) << i;
      EXPECT_EQ(run.back(), (TextSpot{i + 1, i % 3 + 1})) << i;
    }
  }
  EXPECT_FALSE(spots.at(objects[1].as_object(), 0).known());
  EXPECT_FALSE(spots.at(objects[0].as_object(), 1).known());
}

}  // namespace
}  // namespace velm
