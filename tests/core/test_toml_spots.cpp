// Where read_toml records the keys of a document's tables: exact spots for the
// layouts that move them, and a check of every spot against the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/origin/key_spots.hpp"
#include "core/toml.hpp"
#include "test_toml_spots_support.hpp"

namespace velm {
namespace {

// The spot of the member at `path`, each step but the last through a table.
TextSpot spot_at(const Value& doc, const KeySpots& spots, std::initializer_list<std::string_view> path) {
  const Object* obj = &doc.as_object();
  TextSpot spot;
  for (std::string_view key : path) {
    if (obj == nullptr) return {};
    std::size_t i = obj->find_index(key);
    if (i == Object::kAbsent) return {};
    spot = spots.at(*obj, i);
    const Value& v = obj->entries()[i].value;
    obj = v.is_object() ? &v.as_object() : nullptr;
  }
  return spot;
}

// A path through tables and the line and column, both counted from 1, that its last key should
// hold.
struct Expected {
  std::initializer_list<std::string_view> path;
  TextSpot spot;
};

// Checks the listed spots, then runs `check_key_spots` over the whole document, so members the
// list leaves out must still have spots that start their keys.
void expect_spots(std::string_view text, std::initializer_list<Expected> expected) {
  KeySpots spots;
  auto doc = read_toml(text, &spots);
  ASSERT_TRUE(doc.has_value()) << text << "\n" << doc.error().message();
  for (const Expected& e : expected) {
    std::string path;
    // Each key is followed by a space, so the message reads "path a b in".
    for (std::string_view k : e.path) path += std::string(k) + " ";
    EXPECT_EQ(spot_at(*doc, spots, e.path), e.spot) << "path " << path << "in\n" << text;
  }
  EXPECT_EQ(toml_test::check_key_spots(text, doc->as_object(), spots), "") << text;
}

TEST(TomlSpots, DottedKeysStandAtTheirOwnParts) {
  expect_spots("a . b  .\tc = 1\na.d = 2\n", {
                                                {{"a"}, {1, 1}},
                                                {{"a", "b"}, {1, 5}},
                                                {{"a", "b", "c"}, {1, 10}},
                                                {{"a", "d"}, {2, 3}},
                                            });
}

TEST(TomlSpots, InlineTablesNestedAndDotted) {
  // A quoted key stands at its quote: `'q'` is at column 29. The empty inline table under it has
  // no members to check.
  expect_spots("x = { y.z = 1, w = { v = 2, 'q' = { } } }\nn = {\n  m = 1,\n}\n", {
                                                                                     {{"x"}, {1, 1}},
                                                                                     {{"x", "y"}, {1, 7}},
                                                                                     {{"x", "y", "z"}, {1, 9}},
                                                                                     {{"x", "w"}, {1, 16}},
                                                                                     {{"x", "w", "v"}, {1, 22}},
                                                                                     {{"x", "w", "q"}, {1, 29}},
                                                                                     {{"n"}, {2, 1}},
                                                                                     {{"n", "m"}, {3, 3}},
                                                                                 });
}

TEST(TomlSpots, TablesMadeOnTheWayMoveToTheirOwnHeader) {
  // A table made implicitly by [a.b] moves to its own [a] header, at column 2 just after the
  // bracket. `p` has no header of its own, so it stays at its part of [p.q], at 5:2.
  expect_spots("[a.b]\nx = 1\n[a]\ny = 2\n[p.q]\n[t]\nu.v = 1\nu.w = 2\n", {
                                                                                {{"a"}, {3, 2}},
                                                                                {{"a", "b"}, {1, 4}},
                                                                                {{"a", "b", "x"}, {2, 1}},
                                                                                {{"a", "y"}, {4, 1}},
                                                                                {{"p"}, {5, 2}},
                                                                                {{"p", "q"}, {5, 4}},
                                                                                {{"t", "u"}, {7, 1}},
                                                                                {{"t", "u", "w"}, {8, 3}},
                                                                            });
}

TEST(TomlSpots, ArraysOfTablesStandAtTheirFirstHeader) {
  // The second [[s.fruit]] and the [s.fruit.x] under it leave `s` and `fruit` at their first
  // header, where "[[ s" puts `s` at column 4. Members inside the array items are left to
  // `check_key_spots`, which treats their spots as optional.
  expect_spots("[[ s.fruit ]]\nname = 1\n[[s.fruit]]\nname = 2\n[s.fruit.x]\n[other]\nk = 1\n", {
                                                                                                  {{"s"}, {1, 4}},
                                                                                                  {{"s", "fruit"}, {1, 6}},
                                                                                                  {{"other"}, {6, 2}},
                                                                                                  {{"other", "k"}, {7, 1}},
                                                                                              });
}

TEST(TomlSpots, QuotedKeysStandAtTheirQuote) {
  // Paths use the decoded keys, while spots point at the opening quote. In `d."e\"f".'g'`, the
  // escape takes two columns, so `'g'` begins at column 10.
  expect_spots("\"k\\u00e9\\ty\" = 1\n'lit.x' = 2\nd.\"e\\\"f\".'g' = 3\n", {
                                                                             {{"k\xC3\xA9\ty"}, {1, 1}},
                                                                             {{"lit.x"}, {2, 1}},
                                                                             {{"d", "e\"f"}, {3, 3}},
                                                                             {{"d", "e\"f", "g"}, {3, 10}},
                                                                         });
}

TEST(TomlSpots, ColumnsCountCharactersAfterTabsCrlfAndByteOrderMarks) {
  expect_spots("a = 1\r\n[t]\r\nb = 2\r\n", {{{"t"}, {2, 2}}, {{"t", "b"}, {3, 1}}});
  expect_spots("\tk\t=\t1\n\t[\tt\t]\n\tz = 1\n", {{{"k"}, {1, 2}}, {{"t"}, {2, 4}}, {{"t", "z"}, {3, 2}}});
  // Columns count characters, not bytes: the two three-byte characters in the string take columns
  // 12 and 13, which puts `k` at 17.
  expect_spots("t = { s = \"\xE6\x97\xA5\xE6\x9C\xAC\", k = 2 }\n\"\xC3\xA9\" = { \"\xC3\xBC\" = 1 }\n",
               {{{"t", "k"}, {1, 17}}, {{"\xC3\xA9"}, {2, 1}}, {{"\xC3\xA9", "\xC3\xBC"}, {2, 9}}});
  // The three leading bytes are not counted, so `a` starts at 1:1.
  expect_spots("\xEF\xBB\xBF" "a = 1\nb = 2\n", {{{"a"}, {1, 1}}, {{"b"}, {2, 1}}});
}

TEST(TomlSpots, KeysAfterMultilineStrings) {
  expect_spots("s = \"\"\"\nline \\\n  \"\"\"\nk = 1\nm = '''\r\nx\r\n'''\r\nn = 2\n",
               {{{"s"}, {1, 1}}, {{"k"}, {4, 1}}, {{"m"}, {5, 1}}, {{"n"}, {8, 1}}});
}

TEST(TomlSpots, SameDocumentAndNothingRecordedOnError) {
  // Recording spots must not change the document that is read.
  const std::string text = "a.b = 1\n[t]\nx = { y = [1, {z = 2}] }\n[[arr]]\nq = 1\n";
  KeySpots spots;
  auto with = read_toml(text, &spots);
  auto without = read_toml(text);
  ASSERT_TRUE(with && without);
  EXPECT_TRUE(*with == *without);

  // Both texts fail to read: one has an unclosed inline table and the other repeats a header.
  // Neither failure may leave any spot in `none`.
  KeySpots none;
  EXPECT_FALSE(read_toml("a = 1\nb = {\n", &none).has_value());
  EXPECT_FALSE(read_toml("[a]\n[a]\n", &none).has_value());
  EXPECT_TRUE(none.empty());
}

// ---- every spot against the text ----------------------------------------------

// A document that mixes the layouts above at random: headers and arrays of
// tables, dotted and quoted keys, inline tables, multi-line strings, tabs,
// CRLF line ends and multi-byte characters before keys.
std::string generated_text(unsigned seed) {
  // A fixed seed gives the same document on every run, so a failure can be reproduced from its
  // seed; `pick(n)` returns a value from 0 to n-1.
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string out;
  int id = 0;
  auto eol = [&] { return pick(3) == 0 ? "\r\n" : "\n"; };
  // This makes two draws: about a third of the time a tab, otherwise a space or nothing.
  auto ws = [&] { return pick(3) == 0 ? "\t" : pick(2) ? " " : ""; };
  // `id` grows with every key, so no two generated keys are the same and documents do not fail on
  // duplicate keys. The key forms are a basic key with escapes, a literal key holding a dot, a
  // basic key with an escaped quote and backslash, and a bare key.
  auto key = [&] {
    const int n = id++;
    switch (pick(5)) {
      case 0: return "\"q\\u00e9" + std::to_string(n) + "\\t\"";
      case 1: return "'l.\xE2\x82\xAC" + std::to_string(n) + "'";
      case 2: return "\"\\\"" + std::to_string(n) + "\\\\\"";
      default: return "k" + std::to_string(n);
    }
  };
  auto dotted = [&] {
    std::string k = key();
    // Adds up to two more parts, with optional whitespace around each dot.
    for (int parts = pick(3); parts > 0; --parts) k += std::string(ws()) + "." + ws() + key();
    return k;
  };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // From depth 3 on, only integers are chosen, which bounds the nesting.
    switch (depth < 3 ? pick(6) : 0) {
      case 0: return std::to_string(pick(1000));
      case 1: return "\"\xC3\xA9t\xC3\xA9 \\u00fc\"";
      case 2: return std::string("\"\"\"") + eol() + "a\\" + eol() + "  b" + eol() + "\"\"\"";
      case 3: return std::string("'''") + eol() + "\xE6\x97\xA5" + eol() + "'''";
      case 4: {
        std::string t = "{";
        // `n` counts down from 0–2 to 0, giving one to three members; only the last one has no
        // comma.
        for (int n = pick(3); n >= 0; --n) t += std::string(" ") + dotted() + " = " + value(depth + 1) + (n ? "," : "");
        return t + " }";
      }
      // The inline table sits inside an array, where `check_key_spots` checks spots only if they
      // were recorded.
      default: return "[1, { " + key() + " = 2 }, [" + value(depth + 1) + "]]";
    }
  };
  auto pairs = [&] {
    for (int n = pick(4); n > 0; --n) out += std::string(ws()) + dotted() + ws() + "=" + ws() + value(0) + eol();
  };
  pairs();
  std::vector<std::string> arrays;
  for (int section = 0; section < 40; ++section) {
    switch (pick(3)) {
      case 0: out += std::string("[") + ws() + dotted() + ws() + "]" + eol(); break;
      case 1:
        // A name is reused about half the time, so the same array of tables gets repeated [[...]]
        // headers.
        if (arrays.empty() || pick(2)) arrays.push_back(dotted());
        out += "[[" + arrays[static_cast<std::size_t>(pick(static_cast<int>(arrays.size())))] + "]]" + eol();
        break;
      default: {
        // A sub-table first, then the table it is in.
        std::string outer = key();
        out += "[" + outer + "." + key() + "]" + eol();
        pairs();
        out += "[" + outer + "]" + eol();
      }
    }
    pairs();
  }
  return out;
}

// Binary mode keeps CRLF line ends as they are; a file that cannot be opened reads as an empty
// text.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The texts to check: the conformance suite's valid cases when
// VELM_TOML_TEST_DIR names it, else generated documents.
std::vector<std::pair<std::string, std::string>> texts_to_check() {
  std::vector<std::pair<std::string, std::string>> texts;
  const char* env = std::getenv("VELM_TOML_TEST_DIR");
  if (env != nullptr && *env != '\0') {
    std::string dir = env;
    // `dir + line` below needs the separator.
    if (!dir.ends_with('/')) dir += '/';
    std::istringstream index(read_bytes(dir + "files-toml-1.1.0"));
    for (std::string line; std::getline(index, line);) {
      if (line.starts_with("valid/") && line.ends_with(".toml")) texts.emplace_back(line, read_bytes(dir + line));
    }
  }
  // The 50 seeded documents are always added, so the test has texts even without the suite.
  for (unsigned seed = 1; seed <= 50; ++seed) texts.emplace_back("seed " + std::to_string(seed), generated_text(seed));
  return texts;
}

TEST(TomlSpots, EverySpotStartsItsKey) {
  std::size_t checked = 0;
  for (const auto& [name, text] : texts_to_check()) {
    KeySpots spots;
    auto doc = read_toml(text, &spots);
    if (!doc) {
      // A text that does not read is reported, and its spots are not checked.
      ADD_FAILURE() << name << " does not read:\n" << doc.error().message() << text;
      continue;
    }
    EXPECT_EQ(toml_test::check_key_spots(text, doc->as_object(), spots), "") << name << "\n" << text;
    ++checked;
  }
  // This guards against the test passing with nothing checked.
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace velm
