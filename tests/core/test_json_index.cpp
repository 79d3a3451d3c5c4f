#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/arena.hpp"
#include "core/json.hpp"
#include "core/json_index.hpp"
#include "core/utf8.hpp"
#include "random_tree.hpp"
#include "small_stack.hpp"

namespace velm {
namespace {

std::uint64_t next_random(std::uint64_t& seed, std::uint64_t n) {
  seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  return (seed >> 33) % n;
}

// The bytes that matter to the index, and some that do not.
constexpr char kAlphabet[] = {'"', '\\', ' ', '\n', '\t', '\r', '{', '}', '[', ']', ':', ',',
                              'a', '1', '-', 'u', '\x01', '\x7f', '\xc3', '\xfb', '\xdb', '\xdd'};

std::string random_text(std::uint64_t& seed, std::size_t size) {
  std::string text(size, ' ');
  for (char& c : text) c = kAlphabet[next_random(seed, sizeof kAlphabet)];
  return text;
}

// Every offset asked for, in order, gives the first token at or after it.
void expect_tokens(std::string_view text) {
  const std::vector<std::uint32_t> expected = json_index::detail::tokens_one_by_one(text);
  json_index::Cursor cursor(text);
  std::size_t k = 0;
  for (std::uint32_t at = 0; at <= text.size(); ++at) {
    while (k < expected.size() && expected[k] < at) ++k;
    const std::uint32_t want = k < expected.size() ? expected[k] : static_cast<std::uint32_t>(text.size());
    ASSERT_EQ(cursor.next_after(at), want) << "at " << at << " of " << ::testing::PrintToString(std::string(text));
  }
}

TEST(JsonIndex, KernelClassifiesEveryByteAsThePlainLoop) {
  if (!json_index::available()) GTEST_SKIP() << "no vector unit";
  std::uint64_t seed = 7;
  char block[64];
  for (int round = 0; round < 2000; ++round) {
    for (char& c : block) c = round % 2 == 0 ? kAlphabet[next_random(seed, sizeof kAlphabet)]
                                             : static_cast<char>(next_random(seed, 256));
    const json_index::detail::BlockMasks want = json_index::detail::classify_plain(block);
    const json_index::detail::BlockMasks got = json_index::detail::classify(block);
    ASSERT_EQ(got.quote, want.quote) << round;
    ASSERT_EQ(got.backslash, want.backslash) << round;
    ASSERT_EQ(got.space, want.space) << round;
    ASSERT_EQ(got.punct, want.punct) << round;
  }
}

// Strings, escapes and runs of backslashes of every parity that end on both
// sides of the 64-byte block edges, and texts long enough to be indexed in
// several windows.
TEST(JsonIndex, TokensStartWhereTheBytesSayAcrossBlocksAndWindows) {
  if (!json_index::available()) GTEST_SKIP() << "no vector unit";
  for (std::size_t lead = 50; lead <= 140; ++lead) {
    for (std::size_t run = 0; run <= 5; ++run) {
      const std::string body = std::string(lead, 'x') + std::string(run, '\\') + "\"";
      expect_tokens("[\"" + body + ", 1 ,\"" + body + "]  true");  // a backslash run before a quote, in a string
      expect_tokens("[" + std::string(lead, ' ') + std::string(run, '\\') + "\"a\" 2]");  // and outside one
    }
    expect_tokens(std::string(lead, ' ') + "\"" + std::string(70, 'y') + "\":-1,tru");  // a string over an edge
  }
  std::uint64_t seed = 11;
  for (int round = 0; round < 3000; ++round) expect_tokens(random_text(seed, next_random(seed, 300)));
  expect_tokens(random_text(seed, 70000));  // several windows
  std::string long_string = "[\"" + std::string(40000, '\\') + "\" ]";  // an even run across windows
  expect_tokens(long_string);
  long_string.insert(2, "\\");  // an odd one
  expect_tokens(long_string);
}

// The indexed and the plain reading of a text: the same document and UTF-8
// verdict, or the same fault at the same place.
void expect_same_reading(std::string_view text) {
  bool utf8_plain = false, utf8_indexed = true;
  auto plain = detail::read_json_alone(text, false, &utf8_plain);
  auto indexed = detail::read_json_alone(text, true, &utf8_indexed);
  ASSERT_EQ(indexed.has_value(), plain.has_value()) << ::testing::PrintToString(std::string(text));
  if (plain) {
    EXPECT_TRUE(*indexed == *plain) << ::testing::PrintToString(std::string(text));
    EXPECT_EQ(utf8_indexed, utf8_plain) << ::testing::PrintToString(std::string(text));
  } else {
    EXPECT_EQ(indexed.error().message(), plain.error().message()) << ::testing::PrintToString(std::string(text));
  }
}

TEST(JsonIndex, IndexedReadingMatchesPlainReading) {
  DocumentArena arena;
  const std::string cases[] = {
      "{\"a\": [1, -2.5e3, 0, -0, 1E400, 18446744073709551616, true, false, null]}",
      "[01]", "[1x]", "[1\f]", "[1 2]", "[1\n,\n2\n]", "[-]", "[1.]", "[1e+]", "[tru e]", "[nul]",
      "{\"k\" : \"v\" , \"k\" : \"w\"}", "{\"a\":1,}", "[1,]", "{1:2}", "{\"a\" 1}", "[] []", "[]  x", "  ",
      "[\"a\\\"b\\\\\", \"\\\\\\\"\", \"\\u00e9\\ud83d\\ude00\"]", "[\"\\ud800\"]", "[\"\\q\"]", "[\"\\u12x4\"]",
      "[\"tab\there\"]", "[\"line\nfeed\"]", "[\"\xc3\xa9\"]", "[\"\xe9\"]", "[\xc3\xa9]", "{\"\xff\": 1}",
      "[\"unterminated", "{\"a\":\"\\", "[\\\"a\"]", "\"\\\\\" \"", "{\"a\":{\"b\":[{}, [ ], {\"c\": \"d\"}]}}",
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'),
  };
  for (const std::string& c : cases) {
    // Each case at every offset of a block, after white space, and inside an array before more text.
    for (std::size_t lead = 0; lead <= 66; ++lead) {
      expect_same_reading(std::string(lead, lead % 3 == 0 ? '\n' : ' ') + c);
      expect_same_reading("[" + std::string(lead, ' ') + c + " ,\n  " + std::string(lead, ' ') + "\"" +
                          std::string(lead, 'z') + "\"]");
    }
  }
  std::uint64_t seed = 3;
  for (int round = 0; round < 3000; ++round) expect_same_reading(random_text(seed, next_random(seed, 200)));
  for (int round = 0; round < 20; ++round) {
    const Value doc = testing::random_tree(seed, 4);
    for (bool pretty : {true, false}) {
      std::string text = write_json(doc, pretty);
      expect_same_reading(text);
      // Cut short, or broken at one byte, somewhere in the middle.
      expect_same_reading(std::string_view(text).substr(0, text.size() / 2));
      text[next_random(seed, text.size())] = kAlphabet[next_random(seed, sizeof kAlphabet)];
      expect_same_reading(text);
    }
  }
}

TEST(JsonIndex, DeepestTextsReadWithTheIndexOnASmallThreadStack) {
  const std::string legal = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  const std::string deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  testing::run_on_stack(testing::kSmallThreadStack, [&] {
    EXPECT_TRUE(detail::read_json_alone(legal, true).has_value());
    auto refused = detail::read_json_alone(deep, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column 129");
  });
}

}  // namespace
}  // namespace velm
