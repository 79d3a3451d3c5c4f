/*
 * Checks that path text parses into key and index segments, and that the results display, convert,
 * look up and hash consistently. Parsed paths go to display_path, into_keys, lookup_path and
 * PathHash. The cases pin down how keys and indexes are told apart and when parsing fails.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "core/json.hpp"
#include "core/path.hpp"

namespace velm {
namespace {

TEST(Path, ParsesAndDisplays) {
  struct Case {
    const char* text;
    std::size_t segments;
    const char* shown;
  };
  // Leading zeros in an index are dropped on display, so "a[007]" shows as "a[7]". Spaces and
  // colons stay inside a key, and the largest 64-bit index is accepted.
  const Case cases[] = {
      {"a", 1, "a"},
      {"a.b[0].c", 4, "a.b[0].c"},
      {"m[1][2]", 3, "m[1][2]"},
      {"a b.c d", 2, "a b.c d"},
      {"env:HOME.x", 2, "env:HOME.x"},
      {"a[007]", 2, "a[7]"},
      {"a[18446744073709551615]", 2, "a[18446744073709551615]"},
      {"a[0000000000000000000000001]", 2, "a[1]"},
  };
  for (const Case& c : cases) {
    auto path = parse_path(c.text);
    ASSERT_TRUE(path.has_value()) << c.text;
    EXPECT_EQ(path->size(), c.segments) << c.text;
    EXPECT_EQ(display_path(*path), c.shown);
  }
  // An empty key shows as nothing at the start but as ".." between keys, and a lone index shows
  // its brackets only.
  EXPECT_EQ(display_path({Segment(std::string()), Segment(std::string("a"))}), "a");
  EXPECT_EQ(display_path({Segment(std::string("a")), Segment(std::string()), Segment(std::string("b"))}), "a..b");
  EXPECT_EQ(display_path({Segment(std::uint64_t{3})}), "[3]");
  EXPECT_EQ(display_path(child_path({}, std::string("x"))), "x");
  EXPECT_EQ(display_path(child_path({std::string("a")}, std::uint64_t{0})), "a[0]");
}

TEST(Path, ErrorsCarryTheWholeText) {
  using Code = PathError::Code;
  EXPECT_EQ(parse_path("").error().code, Code::EmptyPath);
  // Each message quotes the whole input text, not just the faulty segment.
  for (const char* text : {".a", "[0]", "a.", "a..b", "a.[0]", "a[0].", "a.]"}) {
    auto e = parse_path(text);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_EQ(e.error().code, Code::EmptySegment) << text;
    EXPECT_EQ(e.error().message(), std::string("empty segment in path `") + text + "`");
  }
  // An index must be bare decimal digits that fit in 64 bits; 18446744073709551616 is one past the
  // largest.
  for (const char* text : {"]", "a]", "a[", "a[]", "a[x]", "a[1", "a[1x]", "a[-1]", "a[+1]", "a[0]b", "a[0]]",
                           "a[18446744073709551616]"}) {
    auto e = parse_path(text);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_EQ(e.error().code, Code::BadIndex) << text;
    EXPECT_EQ(e.error().message(), std::string("malformed index in path `") + text + "`");
  }
}

TEST(Path, IntoKeysRefusesIndexes) {
  auto keys = into_keys(*parse_path("a.b"));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", "b"}));
  auto e = into_keys(*parse_path("a[007].b"));
  ASSERT_FALSE(e.has_value());
  // The message quotes the path as displayed, "a[7]", not as typed.
  EXPECT_EQ(e.error().message(), "`a[7].b` contains an array index; merge paths take keys only");
}

// An index never matches an object key "0" and a key never matches an array element. Out of range
// gives null, and an empty path gives the document itself.
TEST(Path, LookupFollowsKeysAndIndexesStrictly) {
  Value doc = std::move(*read_json(R"({"a":[1,{"b":2}],"m":{"0":"zero"},"s":"x"})"));
  auto at = [&](const char* text) { return lookup_path(doc, *parse_path(text)); };
  ASSERT_NE(at("a[1].b"), nullptr);
  EXPECT_EQ(at("a[1].b")->as_number().i, 2);
  EXPECT_EQ(at("a[2]"), nullptr);
  EXPECT_EQ(at("a.0"), nullptr);
  EXPECT_EQ(at("m[0]"), nullptr);
  EXPECT_NE(at("m.0"), nullptr);
  EXPECT_EQ(at("s.x"), nullptr);
  EXPECT_EQ(lookup_path(doc, {}), &doc);
}

TEST(Path, HashAgreesWithEquality) {
  std::unordered_map<Path, int, PathHash> map;
  // "a[0]" and "a.0" are distinct keys, while "a[000]" equals "a[0]" after parsing.
  map[*parse_path("a[0]")] = 1;
  map[*parse_path("a.0")] = 2;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[*parse_path("a[000]")], 1);
}

}  // namespace
}  // namespace velm
