// The regular expressions of `pattern`: what they match, what they refuse and
// where, that hostile patterns stay linear and small stacks suffice; and, with
// VELM_JSON_SCHEMA_TEST_DIR, the schema test suite's pattern cases.
#include "core/schema/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/schema/format.hpp"
#include "small_stack.hpp"
#include "suite_support.hpp"

namespace velm::schema {
namespace {

bool matches(std::string_view pattern, std::string_view text) {
  auto r = Regex::compile(pattern);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error());
  return r && r->search(text);
}

struct MatchCase {
  const char* pattern;
  const char* text;
  bool expected;
};

TEST(Regex, Matches) {
  const MatchCase cases[] = {
      // Search is unanchored; ^ and $ are the ends of the text only.
      {"b", "abc", true},
      {"^b", "abc", false},
      {"c$", "abc", true},
      {"^abc$", "abc\n", false},
      {"^$", "", true},
      {"a^", "a", false},
      {"", "anything", true},
      // Alternation, with empty alternatives, inside and outside groups.
      {"^(cat|dog)s?$", "dogs", true},
      {"^(cat|dog)s?$", "cow", false},
      {"^(|a)b$", "b", true},
      {"^a|b$", "xb", true},
      {"^(?:a|b)$", "xb", false},
      // Quantifiers; lazy ones give the same verdict.
      {"^a{2,3}$", "a", false},
      {"^a{2,3}$", "aa", true},
      {"^a{2,3}$", "aaaa", false},
      {"^a{2}$", "aa", true},
      {"^a{2,}$", "aaaaaaa", true},
      {"^a{0}b$", "b", true},
      {"^(ab){2}?$", "abab", true},
      {"^a+?b*?$", "aab", true},
      {"^(a*)*$", "aaa", true},
      {"^(a?){3}a{3}$", "aaa", true},
      {"^x{1,2}?$", "xxx", false},
      // Classes, ranges, negation, escapes inside classes.
      {"^[a-c]+$", "abcab", true},
      {"^[a-c]+$", "abd", false},
      {"^[^a-c]$", "d", true},
      {"^[^a-c]$", "b", false},
      {"^[-a]$", "-", true},
      {"^[a-]$", "-", true},
      {"^[\\]\\\\]$", "]", true},
      {"^[\\d.]+$", "3.14", true},
      {"^[\\w-]+$", "a_b-c", true},
      {"^[\\s]$", "\xE2\x80\xA8", true},
      {"^[\\b]$", "\b", true},
      {"^[^]$", "\n", true},
      {"[]", "a", false},
      {"^[\\u{1F432}-\\u{1F434}]$", "\xF0\x9F\x90\xB3", true},
      // The dot: any code point but the four line terminators.
      {"^.$", "\xC3\xA9", true},
      {"^.$", "\xF0\x9F\x90\xB2", true},
      {"^.$", "\n", false},
      {"^.$", "\xE2\x80\xA9", false},
      {"^..$", "\xF0\x9F\x90\xB2", false},
      // Escapes of single characters.
      {"^\\x41\\u0042\\u{43}$", "ABC", true},
      {"^\\uD83D\\uDC32$", "\xF0\x9F\x90\xB2", true},
      {"^\\cJ$", "\n", true},
      {"^\\/\\.\\*$", "/.*", true},
      // \d \w \s are ASCII (and the language's white space), \p is Unicode.
      {"^\\d$", "\xD9\xA3", false},
      {"^\\p{Nd}$", "\xD9\xA3", true},
      {"^\\P{Nd}$", "\xD9\xA3", false},
      {"^\\p{Lu}\\p{Ll}+$", "\xC3\x89t\xC3\xA9", true},
      {"^\\p{General_Category=Letter}$", "\xCE\xB1", true},
      {"^\\p{gc=Lu}$", "a", false},
      {"^\\p{Any}$", "\xF4\x8F\xBF\xBF", true},
      {"^\\p{ASCII}+$", "abc\xC3\xA9", false},
      {"^[\\p{L}\\d]+$", "x1\xCE\xB2", true},
      {"^[^\\p{L}]$", "1", true},
      {"^\\s$", "\xEF\xBB\xBF", true},
      {"^\\S$", "\xE2\x80\x93", true},
      {"^\\W$", "\xC3\xA9", true},
      // Word boundaries use the ASCII word characters.
      {"\\bfoo\\b", "a foo.", true},
      {"\\bfoo\\b", "afoo", false},
      {"\\Boo\\B", "fool", true},
      {"\\b", "", false},
      {"\\B", "", true},
      {"a\\b", "a\xC3\xA9", true},
      // Lookahead and lookbehind, negated and nested.
      {"foo(?=bar)", "foobaz foobar", true},
      {"foo(?=bar)", "foobaz", false},
      {"foo(?!bar)", "foobar", false},
      {"foo(?!bar)", "foobarfoo", true},
      {"(?<=\\$)\\d+", "cost: $42", true},
      {"(?<=\\$)\\d+", "cost: 42", false},
      {"(?<!\\$)\\b\\d+", "$42", false},
      {"^(?=.*\\d)(?=.*[a-z]).{6,}$", "abc123", true},
      {"^(?=.*\\d)(?=.*[a-z]).{6,}$", "abcdef", false},
      {"x(?=a(?!b))", "xab", false},
      {"x(?=a(?!b))", "xac", true},
      {"(?<=a(?=b)b)c", "abc", true},
      {"(?<=(?<!x)a)b", "xab", false},
      {"(?=^)a", "a", true},
      {"a(?=$)", "ab", false},
      {"(?<=^a*)b", "aab", true},
      {"(?<=^a*)b", "acb", false},
      // Named and plain groups are only groups here.
      {"^(?<year>\\d{4})-(?<month>\\d\\d)$", "2024-05", true},
      {"^(?<\\u0061b>x)$", "x", true},
      {"^(\\d)+$", "123", true},
      // Plain characters (searched as a substring), including multibyte ones.
      {"\xC3\xA9t\xC3\xA9", "un \xC3\xA9t\xC3\xA9", true},
      {"ab", "aab", true},
      {"ab", "ba", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text), c.expected) << "/" << c.pattern << "/ on \"" << c.text << "\"";
  }
}

TEST(Regex, NulInsideText) {
  std::string text("a\0b", 3);
  EXPECT_TRUE(matches("^a\\0b$", text));
  EXPECT_TRUE(matches("a.b", text));
}

// Bytes that are not UTF-8 are each read as U+FFFD; they never end a match
// early or make one wrong.
TEST(Regex, InvalidUtf8Text) {
  EXPECT_TRUE(matches("^.$", "\xFF"));
  EXPECT_TRUE(matches("^..$", "\xE2\x82"));  // a cut-off sequence: two bytes, two code points
  EXPECT_TRUE(matches("^\\uFFFD{2}x$", "\xC0\xAFx"));
  EXPECT_FALSE(matches("^\\u00AF$", "\xC0\xAF"));
  EXPECT_TRUE(matches("(?<=\\uFFFD)x", "\x80x"));
  EXPECT_TRUE(matches("x(?=\\uFFFD$)", "x\xF5"));
}

struct ErrorCase {
  const char* pattern;
  const char* message;  // the whole error text
};

TEST(Regex, CompileErrorsSayWhatAndWhere) {
  const ErrorCase cases[] = {
      {"(abc", "unterminated group at byte 0"},
      {"a(b(c)", "unterminated group at byte 1"},
      {"^(abc]", "lone ']' (write \\] for the character) at byte 5"},
      {"a)", "unmatched ')' at byte 1"},
      {"[a-", "unterminated character class at byte 0"},
      {"\\a", "invalid escape \\a at byte 0"},
      {"x\\", "'\\' at the end of the pattern at byte 1"},
      {"\\-", "invalid escape \\- at byte 0"},
      {"ab\\\xC3\xA9", "invalid escape \\\xC3\xA9 at byte 2"},
      {"*a", "nothing to repeat at byte 0"},
      {"a**", "nothing to repeat at byte 2"},
      {"a|?", "nothing to repeat at byte 2"},
      {"^*", "nothing to repeat at byte 1"},
      {"(?=a)+", "nothing to repeat at byte 5"},
      {"a{2,1}", "numbers out of order in {} quantifier at byte 1"},
      {"a{2", "lone '{' (write \\{ for the character) at byte 1"},
      {"a{,2}", "lone '{' (write \\{ for the character) at byte 1"},
      {"a}", "lone '}' (write \\} for the character) at byte 1"},
      {"]", "lone ']' (write \\] for the character) at byte 0"},
      {"[z-a]", "range out of order in character class at byte 1"},
      {"[\\d-z]", "a class escape cannot bound a range at byte 1"},
      {"(a)\\1", "backreferences are not supported at byte 3"},
      {"\\1(a)", "backreferences are not supported at byte 0"},
      {"(?<n>a)\\k<n>", "backreferences are not supported at byte 7"},
      {"(a)\\2", "invalid escape: no group 2 at byte 3"},
      {"(a)\\k<b>", "invalid escape: no group named \"b\" at byte 3"},
      {"\\k", "\\k must be followed by <name> at byte 0"},
      {"\\01", "invalid octal escape at byte 0"},
      {"\\c1", "\\c must be followed by a letter at byte 0"},
      {"\\xZ1", "invalid escape: expected a hexadecimal digit at byte 0"},
      {"\\u{110000}", "code point above U+10FFFF at byte 0"},
      {"\\u{}", "invalid \\u{...} escape at byte 0"},
      {"\\p{Klingon}", "unknown or unsupported Unicode property \"Klingon\" at byte 0"},
      {"\\p{Script=Greek}", "unknown or unsupported Unicode property \"Script=Greek\" at byte 0"},
      {"\\pL", "expected '{' after \\p at byte 0"},
      {"(?i:a)", "invalid group: '(?' must be followed by ':', '=', '!', '<=', '<!' or '<name>' at byte 0"},
      {"(?<1a>x)", "invalid group name at byte 0"},
      {"(?<a>x)(?<a>y)", "duplicate group name \"a\" at byte 7"},
      {"ab\xFF", "invalid UTF-8 at byte 2"},
  };
  for (const ErrorCase& c : cases) {
    auto r = Regex::compile(c.pattern);
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error(), c.message) << c.pattern;
  }
}

// Patterns that make a backtracking matcher take exponential time: here each
// is one pass over the text per state.
TEST(Regex, HostilePatternsStayLinear) {
  const std::string as(100000, 'a');
  const char* patterns[] = {"^(a+)+$", "(a*)*b", "^(a|a)*$", "(a|aa)+c", "(?=(a+)+b)", "(.*a){20}x"};
  for (const char* p : patterns) {
    auto started = std::chrono::steady_clock::now();
    auto r = Regex::compile(p);
    ASSERT_TRUE(r.has_value()) << p;
    bool found = r->search(as + "!");
    EXPECT_FALSE(found) << p;
    // Generous: the point is to fail fast instead of hanging for hours.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << p;
  }
}

// Long patterns built to make a parser rescan them: each compiles or fails in
// one pass.
TEST(Regex, CompilingIsLinearInThePattern) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string patterns[] = {
      repeat("(?<", 100000) + ">",
      repeat("(?<a", 100000) + ">x)",
      "(?<a>x)" + repeat("\\k<", 100000) + ">",
      "(?<z>x)" + repeat("\\k<z>", 100000),
      repeat("\\p{", 100000) + "L}",
      repeat("[", 100000),
      repeat("a|", 20000),
  };
  std::string named;
  for (int i = 0; i < 20000; ++i) named += "(?<n" + std::to_string(i) + ">x)\\k<n" + std::to_string(i / 2) + ">";
  EXPECT_TRUE(Regex::is_valid(named));
  for (const std::string& p : patterns) {
    auto started = std::chrono::steady_clock::now();
    (void)Regex::compile(p);
    (void)Regex::is_valid(p);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << p.substr(0, 20);
  }
}

TEST(Regex, ExpandedRepetitionIsCapped) {
  EXPECT_TRUE(Regex::compile("^a{10000}$").has_value());
  EXPECT_TRUE(Regex::compile("(ab{100}){100}").has_value());
  auto big = Regex::compile("((a{100}){100}){100}");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "the pattern is too large once its counted repetitions are written out at byte 15");
  auto count = Regex::compile("a{10001}");
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error(), "repetition count above 10000 at byte 1");
  EXPECT_FALSE(Regex::compile("a{99999999999999999999}").has_value());
  std::string many;
  for (int i = 0; i < 33; ++i) many += "(?=a)";
  auto looks = Regex::compile(many);
  ASSERT_FALSE(looks.has_value());
  EXPECT_EQ(looks.error(), "more than 32 lookarounds at byte 160");
  std::string nested;
  for (int i = 0; i < 33; ++i) nested += "(?<=a";
  auto nested_looks = Regex::compile(nested + std::string(33, ')'));
  ASSERT_FALSE(nested_looks.has_value());
  EXPECT_EQ(nested_looks.error(), "more than 32 lookarounds at byte 160");
}

// Groups nest as deep as the size cap allows; parsing, compiling and matching
// use explicit stacks, so a small thread stack is enough.
TEST(Regex, DeepNestingRunsOnSmallStacks) {
  testing::run_on_stack(testing::kSmallThreadStack, [] {
    // Each level a repetition of an alternation of a sequence: the deepest tree
    // for its length.
    const int levels = 1000;
    std::string deep = "a";
    for (int i = 0; i < levels; ++i) deep = "(x" + deep + "|y)*";
    auto ok = Regex::compile("^" + deep + "$");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // The a is reached inside all the groups, after an x for each.
    EXPECT_TRUE(ok->search(std::string(levels, 'x') + "ayyy"));
    EXPECT_FALSE(ok->search(std::string(levels - 1, 'x') + "ayyy"));
    EXPECT_TRUE(ok->search(""));
    std::string lookdeep;
    for (int i = 0; i < 32; ++i) lookdeep += "(?=a";
    lookdeep += std::string(32, ')');
    auto looks = Regex::compile(lookdeep);
    ASSERT_TRUE(looks.has_value()) << looks.error();
    EXPECT_TRUE(looks->search("b" + std::string(32, 'a')));
    EXPECT_FALSE(looks->search("b" + std::string(31, 'a')));
    EXPECT_TRUE(Regex::compile(std::string(100000, '(') + std::string(100000, ')')).has_value());
    EXPECT_FALSE(Regex::compile(std::string(1000000, '(')).has_value());
    EXPECT_FALSE(Regex::compile(std::string(1000000, '[')).has_value());
    EXPECT_TRUE(Regex::compile(std::string(1000, 'a') + std::string(20000, '|')).has_value());
  });
}

// The same pattern followed by a lookbehind that always holds takes the plain
// walk; without it, the deterministic one (or the substring search).
bool plain_walk(std::string_view pattern, std::string_view text) {
  auto r = Regex::compile("(?:" + std::string(pattern) + ")(?<=[^]*)");
  EXPECT_TRUE(r.has_value()) << pattern;
  return r && r->search(text);
}

TEST(Regex, EveryWalkGivesOneVerdict) {
  const char* patterns[] = {"^[a-z0-9_-]+$", "^\\d{4}-\\d{2}$", "a$", "$", "^", "^$", "x*", "\\p{L}\\d",
                            "[^\\x00-\\x7F]+$", "(?:^a|b$)", "$^", "^(?:a|)$", "\xC3\xA9+", "\\uFFFD"};
  const char* texts[] = {"", "a", "abc", "ab-c_9", "2024-05", "x2024-05", "\xC3\xA9\xC3\xA9", "\xFF", "b", "\xCE\xB1\x37"};
  for (const char* p : patterns) {
    auto r = Regex::compile(p);
    ASSERT_TRUE(r.has_value()) << p;
    for (const char* t : texts) {
      bool plain = plain_walk(p, t);
      EXPECT_EQ(r->search(t), plain) << "/" << p << "/ on \"" << t << "\"";
      EXPECT_EQ(r->search(t), plain) << "/" << p << "/ on \"" << t << "\", second search";
    }
  }
}

// (a|b)*a(a|b){15} needs a state per last sixteen letters: the cache fills and
// is emptied again and again, and every search still answers right.
TEST(Regex, FullCacheFallsBackOnThePlainWalk) {
  const char* pattern = "(a|b)*a(a|b){15}$";
  auto r = Regex::compile(pattern);
  ASSERT_TRUE(r.has_value());
  std::string text;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 60000; ++i) {
    seed = seed * 1103515245 + 12345;
    text += (seed >> 16) & 1 ? 'a' : 'b';
  }
  for (std::size_t end : {std::size_t{60000}, std::size_t{45000}, std::size_t{29999}}) {
    std::string_view t(text.data(), end);
    bool expected = t.size() >= 16 && t[t.size() - 16] == 'a';
    EXPECT_EQ(r->search(t), expected) << end;
    EXPECT_EQ(plain_walk(pattern, t), expected) << end;
  }
}

// Threads share one compiled pattern: one walks the cache, the others the plain way.
TEST(Regex, ThreadsShareOnePattern) {
  auto r = Regex::compile("^[a-z]+\\d*$");
  ASSERT_TRUE(r.has_value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 20000; ++i) {
        std::string t = (i + k) % 3 == 0 ? "abc" + std::to_string(i) : "Abc" + std::to_string(i);
        if (r->search(t) != ((i + k) % 3 == 0)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, CopiesShareTheProgramAndKeepThePattern) {
  auto r = Regex::compile("^x+$");
  ASSERT_TRUE(r.has_value());
  Regex copy = *r;
  Regex moved = std::move(*r);
  EXPECT_TRUE(copy.search("xx"));
  EXPECT_TRUE(moved.search("xx"));
  EXPECT_EQ(copy.pattern(), "^x+$");
}

// ---- the schema test suite ----

// The suite's folder with a slash at the end, or an empty text when none is given.
const std::string& suite_dir() {
  static const std::string dir = test::suite_dir_from("VELM_JSON_SCHEMA_TEST_DIR");
  return dir;
}

using test::read_bytes;

// A reading of the few keywords these files use beside the patterns
// themselves; any other keyword fails the test rather than passing unseen.
class MiniSchema {
 public:
  std::string problem;

  bool valid(const Value& schema, const Value& data) {
    if (schema.kind() == Kind::Bool) return schema.as_bool();
    if (!schema.is_object()) {
      problem = "schema is not an object";
      return false;
    }
    bool ok = true;
    for (const auto& entry : schema.as_object()) {
      std::string_view key = entry.key.view();
      const Value& v = entry.value;
      if (key == "$schema") continue;
      if (key == "pattern") {
        if (data.is_string()) ok = ok && search(v.as_text(), data.as_text());
      } else if (key == "format") {
        if (data.is_string()) ok = ok && check_format(v.as_text(), data.as_text()) != FormatCheck::Invalid;
      } else if (key == "type") {
        std::string_view t = v.as_text();
        bool is = t == "string"    ? data.is_string()
                  : t == "null"    ? data.is_null()
                  : t == "object"  ? data.is_object()
                  : t == "boolean" ? data.kind() == Kind::Bool
                  : t == "integer" ? data.kind() == Kind::Number && data.as_number().repr != Number::Repr::Float
                                   : (problem = "type " + std::string(t), false);
        ok = ok && is;
      } else if (key == "maximum") {
        if (data.kind() == Kind::Number) ok = ok && as_double(data) <= as_double(v);
      } else if (key == "patternProperties" || key == "additionalProperties") {
        // Both handled together below.
      } else {
        problem = "keyword " + std::string(key);
        return false;
      }
    }
    if (data.is_object()) {
      const Value* patterns = schema.as_object().find("patternProperties");
      const Value* additional = schema.as_object().find("additionalProperties");
      for (const auto& member : data.as_object()) {
        bool matched = false;
        if (patterns != nullptr) {
          for (const auto& p : patterns->as_object()) {
            if (search(p.key.view(), member.key.view())) {
              matched = true;
              ok = ok && valid(p.value, member.value);
            }
          }
        }
        if (!matched && additional != nullptr) ok = ok && valid(*additional, member.value);
      }
    }
    return ok;
  }

 private:
  static double as_double(const Value& v) {
    Number n = v.as_number();
    return n.repr == Number::Repr::Float ? n.f : n.repr == Number::Repr::Int ? static_cast<double>(n.i)
                                                                             : static_cast<double>(n.u);
  }
  bool search(std::string_view pattern, std::string_view text) {
    auto r = Regex::compile(pattern);
    if (!r) {
      problem = "pattern /" + std::string(pattern) + "/ refused: " + r.error();
      return false;
    }
    return r->search(text);
  }
};

struct SuiteCount {
  int passed = 0, total = 0;
};

// Runs one file of the suite; returns its counts, adding a failure per case.
SuiteCount run_suite_file(const std::string& path) {
  SuiteCount count;
  auto doc = read_json(read_bytes(path));
  if (!doc) {
    ADD_FAILURE() << path << ": cannot read";
    return count;
  }
  for (const Value& group : doc->as_array()) {
    const Value& schema = *group.as_object().find("schema");
    for (const Value& test : group.as_object().find("tests")->as_array()) {
      bool expected = test.as_object().find("valid")->as_bool();
      MiniSchema mini;
      bool actual = mini.valid(schema, *test.as_object().find("data"));
      ++count.total;
      if (actual == expected && mini.problem.empty()) {
        ++count.passed;
      } else {
        ADD_FAILURE() << path << ": " << group.as_object().find("description")->as_text() << " / "
                      << test.as_object().find("description")->as_text() << ": expected "
                      << (expected ? "valid" : "invalid") << mini.problem;
      }
    }
  }
  return count;
}

TEST(RegexSuite, PatternCases) {
  if (suite_dir().empty()) GTEST_SKIP() << "VELM_JSON_SCHEMA_TEST_DIR is not set: the schema test suite's cases are skipped";
  const char* files[] = {"pattern.json",
                         "patternProperties.json",
                         "optional/ecmascript-regex.json",
                         "optional/non-bmp-regex.json",
                         "optional/format/regex.json",
                         "optional/format/ecmascript-regex.json"};
  for (const char* draft : {"draft7", "draft2019-09", "draft2020-12"}) {
    for (const char* file : files) {
      std::string path = suite_dir() + "tests/" + draft + "/" + file;
      if (!std::filesystem::exists(path)) continue;
      SuiteCount c = run_suite_file(path);
      std::cout << "[ suite    ] " << draft << "/" << file << ": " << c.passed << "/" << c.total << "\n";
    }
  }
}

}  // namespace
}  // namespace velm::schema
