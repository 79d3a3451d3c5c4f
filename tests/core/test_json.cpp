#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>  // an address-space limit, below
#endif

#include "core/arena.hpp"
#include "core/cores.hpp"
#include "core/json.hpp"
#include "core/out_buffer.hpp"
#include "core/utf8.hpp"
#include "json_support.hpp"
#include "small_stack.hpp"

namespace velm {
namespace {

using testing::parse;

struct ErrorCase {
  const char* text;
  const char* message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonRead, EveryFaultHasItsMessageAndPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"x", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{} {}", "trailing characters", 1, 4},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"tru", "EOF while parsing a value", 1, 3},
      {"nul!", "expected ident", 1, 4},
      {"\"\\q\"", "invalid escape", 1, 3},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"[1e+]", "invalid number", 1, 5},
      {"1E400", "number out of range", 1, 5},
      {"[-1e400]", "number out of range", 1, 7},
      {"\"\\udc00\"", "invalid unicode code point", 1, 7},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape", 1, 8},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\u12x4\"", "unexpected end of hex escape", 1, 6},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2}", "key must be a string", 1, 8},
      {"[1,\n  2,\n  x]", "expected value", 3, 3},
      {"[\"\xC3\xA9\" x]", "expected `,` or `]`", 1, 7},
      {"[\"e\" x]", "expected `,` or `]`", 1, 6},
      // A line feed that is the fault stays on the line it ends; after one, a fault counts from the next line.
      {"{\"a\":\"\n\"}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 7},
      {"{\"a\":-\n1}", "invalid number", 1, 7},
      {"{\"a\":tr\nue}", "expected ident", 1, 8},
      {"{\"a\":\"\\\n\"}", "invalid escape", 1, 8},
      {"{\"a\":\"\\u12\n\"}", "unexpected end of hex escape", 1, 11},
      {"[\n\"\n\"]", "control character (\\u0000-\\u001F) found while parsing a string", 2, 2},
      {"[1,\n", "EOF while parsing a value", 2, 0},
      {"\"\\u00\n", "unexpected end of hex escape", 1, 6},
  };
  for (const ErrorCase& c : cases) {
    auto v = read_json(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_STREQ(v.error().what, c.message) << c.text;
    EXPECT_EQ(v.error().line, c.line) << c.text;
    EXPECT_EQ(v.error().column, c.column) << c.text;
  }
  EXPECT_EQ(read_json("x").error().message(), "expected value at line 1 column 1");
}

TEST(JsonRead, WhitespaceRunsOfEveryLengthAndKind) {
  const std::string kinds[] = {" ", "\n", " \t", "\r\n  "};
  for (const std::string& kind : kinds) {
    for (std::size_t len = 0; len <= 40; ++len) {
      std::string ws;
      while (ws.size() < len) ws += kind;
      ws.resize(len);
      const std::string doc = ws + "{" + ws + "\"k\"" + ws + ":" + ws + "[" + ws + "1" + ws + "," + ws + "\"s\"" + ws +
                              "]" + ws + "}" + ws;
      EXPECT_EQ(write_json(parse(doc), false), R"({"k":[1,"s"]})") << len;
      // A form feed is not whitespace: the fault is at the byte after the run.
      const std::string bad = "[" + ws + "\f]";
      auto refused = read_json(bad);
      ASSERT_FALSE(refused.has_value()) << len;
      const std::size_t last_feed = bad.rfind('\n');
      const std::size_t line_start = last_feed == std::string::npos ? 0 : last_feed + 1;
      EXPECT_EQ(refused.error().line, 1 + static_cast<std::size_t>(std::count(ws.begin(), ws.end(), '\n'))) << len;
      EXPECT_EQ(refused.error().column, 2 + len - line_start) << len;
    }
  }
}

TEST(JsonRead, NestingStopsAt128Levels) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(read_json(ok).has_value());
  std::string deep = std::string(129, '[') + std::string(129, ']');
  auto v = read_json(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_STREQ(v.error().what, "recursion limit exceeded");
  EXPECT_EQ(v.error().column, 129u);
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_STREQ(read_json(objects).error().what, "recursion limit exceeded");
  EXPECT_FALSE(read_json(std::string(1000000, '[')).has_value());
}

// One level of nesting as text: what comes before the level below, and after it.
struct Level {
  const char* open;
  const char* close;
};
// Arrays and objects bare, with members on both sides of the nested one (read
// on after the nested container closes), and alternating.
const std::vector<std::vector<Level>> kNestings = {
    {{"[", "]"}},
    {{"{\"a\":", "}"}},
    {{"[null,\"s\",", ",0]"}},
    {{"{\"k\":false,\"l\":-2,\"a\":", ",\"z\":null}"}},
    {{"[-1.5,", ",true]"}, {"{\"long key, not inline\":\"x\",\"a\":", ",\"z\":2}"}},
};

// `levels` levels cycling through `nesting`, around "1"; `opened` gets the
// text up to the innermost value.
std::string nested_text(const std::vector<Level>& nesting, std::size_t levels, std::size_t* opened = nullptr) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += nesting[i % nesting.size()].open;
  if (opened != nullptr) *opened = text.size();
  text += "1";
  for (std::size_t i = levels; i-- > 0;) text += nesting[i % nesting.size()].close;
  return text;
}

TEST(JsonRead, DeepestTextsReadOnASmallThreadStack) {
  for (const auto& nesting : kNestings) {
    const std::string legal = nested_text(nesting, kJsonMaxDepth);
    std::size_t opened = 0;
    const std::string deep = nested_text(nesting, kJsonMaxDepth + 1, &opened);
    // At the bracket of the level too many.
    const std::size_t column = opened - std::strlen(nesting[kJsonMaxDepth % nesting.size()].open) + 1;
    testing::run_on_stack(testing::kSmallThreadStack, [&] {
      auto v = read_json(legal);
      ASSERT_TRUE(v.has_value()) << legal.substr(0, 40);
      EXPECT_EQ(write_json(*v, false), legal);
      auto refused = read_json(deep);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(column));
    });
  }
}

TEST(JsonRead, NumbersAreClassifiedByTheirLiteral) {
  struct Case {
    const char* text;
    Number::Repr repr;
  };
  const Case cases[] = {
      {"0", Number::Repr::Int},
      {"9223372036854775807", Number::Repr::Int},
      {"9223372036854775808", Number::Repr::UInt},
      {"18446744073709551615", Number::Repr::UInt},
      {"18446744073709551616", Number::Repr::Float},
      {"-9223372036854775808", Number::Repr::Int},
      {"-9223372036854775809", Number::Repr::Float},
      {"-0", Number::Repr::Float},
      {"1.0", Number::Repr::Float},
      {"1e2", Number::Repr::Float},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).as_number().repr, c.repr) << c.text;
  EXPECT_EQ(parse("-9223372036854775808").as_number().i, INT64_MIN);
  EXPECT_TRUE(std::signbit(parse("-0").as_number().f));
  EXPECT_EQ(parse("1e-400").as_number().f, 0.0);
  EXPECT_EQ(parse("123456789012345678901234567890e-10").as_number().f, 12345678901234567890.1234567890);
}

// Regression: elements were parsed in place on a stack that nested arrays grow.
TEST(JsonRead, WideNestedArraysSurviveTheirOwnGrowth) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += "[1,[2,[3,4,[5]]],{\"k\":[6,7]}],";
  text += "[]]";
  Value v = parse(text);
  ASSERT_EQ(v.as_array().size(), 2001u);
  EXPECT_EQ(write_json(v.as_array()[1999], false), R"([1,[2,[3,4,[5]]],{"k":[6,7]}])");
}

TEST(JsonRead, LargeObjectsKeepRepeatedKeysInPlace) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":-3,\"k99\":-99}";
  Value v = parse(text);
  ASSERT_EQ(v.as_object().size(), 100u);
  EXPECT_EQ(v.as_object().entries()[3].value.as_number().i, -3);
  EXPECT_EQ(v.as_object().entries()[99].value.as_number().i, -99);
  EXPECT_EQ(v.as_object().find("k50")->as_number().i, 50);
}

// Objects of many members drawn from pools of keys of every size: repeated
// keys are folded a batch at a time once an object is large, and must give
// what folding them one at a time gives (the first position, the last value),
// whether a key repeats within a batch, across batches or thousands of times,
// with large objects nested in large objects. The top level lists its members
// on lines of their own, so reading it split gives the same too.
TEST(JsonRead, LargeObjectsFoldRepeatedKeysAsSmallOnesDo) {
  std::uint64_t seed = 7;
  auto next = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  auto key = [](std::uint64_t k) {
    return k % 7 == 0 ? "a key too long to sit inline " + std::to_string(k) : "k" + std::to_string(k);
  };
  // Writes an object of `count` members with keys from a pool of `pool`, and
  // builds what it must read as, one member at a time.
  auto object = [&](auto& self, std::uint64_t count, std::uint64_t pool, bool nest, bool lines, std::string& text,
                    Value& expected) -> void {
    text += lines ? "{\n" : "{";
    expected = Value::object();
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) text += lines ? ",\n" : ",";
      // Now and then the same key over and over.
      const std::uint64_t k = next(10) == 0 ? 3 : next(pool);
      text += "\"" + key(k) + "\":";
      Value value;
      if (nest && next(200) == 0) {
        self(self, 100 + next(400), 50 + next(100), false, false, text, value);
      } else {
        value = Value::from_uint(i);
        text += std::to_string(i);
      }
      expected.as_object().insert(key(k), std::move(value));
    }
    text += lines ? "\n}" : "}";
  };
  for (auto [count, pool] : {std::pair<std::uint64_t, std::uint64_t>{40, 20},
                             {3000, 20},
                             {3000, 2000},
                             {20000, 500},
                             {20000, 30000}}) {
    std::string text;
    Value expected;
    object(object, count, pool, true, true, text, expected);
    Value v = parse(text);
    ASSERT_TRUE(v == expected) << count << " of " << pool;
    for (std::size_t near : {text.size() / 3, text.size() / 2}) {
      auto split = detail::read_json_split(text, near);
      ASSERT_TRUE(split.has_value());
      EXPECT_TRUE(*split == expected) << count << " of " << pool << ", split near " << near;
    }
    // Every key is found through the index the object took over.
    for (const Entry& e : expected.as_object()) {
      const Value* found = v.as_object().find(e.key.view());
      ASSERT_NE(found, nullptr) << e.key.view();
      ASSERT_TRUE(*found == e.value) << e.key.view();
    }
  }
}

// Checks that reading `text` with a second thread split off at every point
// gives what reading it alone gives: the same value in the same order, or the
// same fault at the same place. The first thread waits for the second one's
// part, or, as large texts are read, takes it over when it gets there before
// the second thread has started.
void expect_split_reads_match(const std::string& text) {
  auto alone = detail::read_json_split(text, text.size());  // no split point past the end
  for (std::size_t near = 0; near <= text.size(); ++near) {
    for (bool wait : {true, false}) {
      auto split = detail::read_json_split(text, near, wait);
      ASSERT_EQ(split.has_value(), alone.has_value()) << text << "\nsplit near " << near << ", wait " << wait;
      if (alone) {
        EXPECT_TRUE(*split == *alone) << text << "\nsplit near " << near << ", wait " << wait;
        EXPECT_EQ(write_json(*split, false), write_json(*alone, false)) << "split near " << near;
      } else {
        EXPECT_EQ(split.error().message(), alone.error().message()) << text << "\nsplit near " << near;
      }
    }
  }
}

TEST(JsonRead, SplitReadingMatchesReadingAlone) {
  std::string many = "{\n";
  for (int i = 0; i < 40; ++i) many += "  \"k" + std::to_string(i % 25) + "\": [" + std::to_string(i) + "],\n";
  many += "  \"end\": {}\n}\n";
  const std::string cases[] = {
      // Repeated keys on both sides of a split keep the first place and the last value.
      "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": [1, 2, {\"d\": null}]\n  },\n  \"a\": 2,\n  \"e\": \"x\\ny\",\n  \"b\": true\n}\n",
      many,  // more entries than a small object keeps on the reader's stack
      // Lines inside nested values indented like the top-level members.
      "{\n  \"a\": {\n  \"x\": 1,\n  \"y\": [\n  \"z\"]\n  },\n  \"b\": 3\n}",
      "{\r\n\t\"a\": 1,\r\n\t\"b\": 2,\r\n\t\"a\": 3\r\n}",
      "{\n\"a\": 1,\n\"b\": {\n\"a\": 2\n},\n\"c\": 3\n}",
      // Faults on either side of a split, after the last member and after the object.
      "{\n  \"a\": 1,\n  \"b\": [1,,2],\n  \"c\": 3\n}",
      "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n}",
      "{\n  \"a\": 1,\n  \"b\": 2\n  \"c\": 3\n}",
      "{\n  \"a\": 1,\n  \"b\": 2\n} x",
      "{\n  \"a\": 1,\n  \"b\": 2",
      "{\n  \"a\": 1,\n  \"b\": 2,\n  ",
      "{\n  \"a\": \"line\n  \"b\": 2\n}",
      "{\n  \"a\": 1,\n  \"b\": \"\\q\"\n}",
      // The nesting limit counts the top-level object on both threads.
      "{\n  \"a\": 1,\n  \"b\": " + std::string(127, '[') + std::string(127, ']') + "\n}",
      "{\n  \"a\": 1,\n  \"b\": " + std::string(128, '[') + std::string(128, ']') + "\n}",
      // Top-level arrays, with lines of nested values indented like their elements.
      "[\n  {\n    \"a\": 1\n  },\n  {\n    \"b\": [\n  2,\n  {}\n    ]\n  },\n  \"x\",\n  -3.5,\n  true,\n  null\n]",
      "[\n  [1,\n  2],\n  [\n  3\n  ],\n  false\n]\n",
      "[\n  1,\n  2,\n]",
      "[\n  1,\n  2\n  3\n]",
      "[\n  1,\n  x\n]",
      "[\n  1,\n  2",
      "[\n  1\n] 2",
      "[\n  1,\n  " + std::string(127, '[') + std::string(127, ']') + "\n]",
      "[\n  1,\n  " + std::string(128, '[') + std::string(128, ']') + "\n]",
      // No split point: a first member on the bracket's line.
      "{\"a\": 1,\n  \"b\": 2\n}",
      "[1,\n  2\n]",
  };
  for (const std::string& text : cases) expect_split_reads_match(text);
  // Inside a document arena the other thread's values outlive its arena's hand-over.
  DocumentArena arena;
  for (const std::string& text : cases) expect_split_reads_match(text);
  // The run's standby thread takes the other part, one text after another.
  StandbyThread standby;
  for (const std::string& text : cases) expect_split_reads_match(text);
}

// With no thread to be had (here: no address space left for its stack), a
// split read reads alone, and the arena made for the other thread is freed
// once, not also handed over to the run's arena.
TEST(JsonRead, SplitReadingWithoutAThreadReadsAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than a limit leaves";
#elif !defined(__linux__)
  GTEST_SKIP() << "the address space is limited, and measured, the way Linux does it";
#else
  const std::string text = "{\n  \"a\": [1, 2],\n  \"b\": {\"c\": \"x\"}\n}\n";
  // The bytes of address space this process has mapped.
  auto address_space_in_use = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0ull;
  };
  // A new process: a forked one keeps the stacks of threads that ended, ready for new ones.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::optional<DocumentArena> arena(std::in_place);
        std::string alone = write_json(*read_json(text), false);
        rlimit limit{};
        bool limited = getrlimit(RLIMIT_AS, &limit) == 0;
        limit.rlim_cur = static_cast<rlim_t>(address_space_in_use() + 2 * 1024 * 1024);
        limited = limited && setrlimit(RLIMIT_AS, &limit) == 0;
        bool same = false;
        if (auto split = detail::read_json_split(text, text.find("\n  \"b\""))) same = write_json(*split, false) == alone;
        arena.reset();
        // Had the split read started a thread, this one would get its stack.
        bool no_thread = false;
        try {
          std::thread([] {}).join();
        } catch (const std::system_error&) {
          no_thread = true;
        }
        std::_Exit(limited && same && no_thread ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

// Texts of a megabyte and more take the split by default.
TEST(JsonRead, LargeTextsReadInTwoPartsMatchReadingAlone) {
  for (bool array : {false, true}) {
    std::string text = array ? "[\n" : "{\n";
    for (int i = 0; text.size() < 1500000; ++i) {
      if (!array) text += "  \"section" + std::to_string(i % 3000) + "\": ";
      text += "{\n    \"name\": \"s" + std::to_string(i) + "\",\n    \"values\": [1.5, -2, \"\\u00e9\"]\n  },\n  ";
    }
    text += array ? "null\n]\n" : "\"last\": null\n}\n";
    // The array's second reader and writer run on a standby thread, the object's on threads of their own.
    std::optional<StandbyThread> standby;
    if (array) standby.emplace();
    DocumentArena arena;
    auto alone = detail::read_json_split(text, text.size());
    auto split = read_json(text);
    ASSERT_TRUE(alone.has_value() && split.has_value());
    EXPECT_TRUE(*split == *alone);
    std::string written = write_json(*split, true);  // written by two threads as well
    std::string alone_written;
    ASSERT_TRUE(detail::write_json_split(alone_written, *alone, true, SIZE_MAX));
    EXPECT_EQ(written, alone_written);
    auto again = read_json(written);  // the writer's buffer kept every byte as it grew
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == *alone);
    std::string broken = text;
    broken[broken.size() - 20] = ',';  // a fault in the second half
    EXPECT_EQ(read_json(broken).error().message(), detail::read_json_split(broken, broken.size()).error().message());
  }
}

// The reader's fast path for short decimals must agree with a correctly rounded
// conversion on every literal, including those at the edge of the fast path.
TEST(JsonRead, DecimalLiteralsRoundCorrectly) {
  std::uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t digits = next() % 20 + 1;
    std::string text = (next() & 1) ? "-" : "";
    std::uint64_t point = next() % (digits + 1);
    for (std::uint64_t d = 0; d < digits; ++d) {
      if (d == point && d != 0) text += '.';
      char c = static_cast<char>('0' + next() % 10);
      if (d == 0 && c == '0') c = '1';
      text += c;
    }
    if (next() % 3 == 0) text += "e" + std::to_string(static_cast<int>(next() % 61) - 30);
    if (text.find_first_of(".e") == std::string::npos) text += ".5";
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    auto v = read_json(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->as_number().f, expected) << text;
  }
}

TEST(JsonRead, RepeatedKeysReplaceInPlace) {
  Value v = parse(R"({"b": 1, "a": 2, "b": 3})");
  EXPECT_EQ(write_json(v, false), R"({"b":3,"a":2})");
}

TEST(JsonRead, EscapesAndSurrogatePairs) {
  Value v = parse(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  EXPECT_EQ(v.as_text(), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// Plain runs of string content are skipped sixteen and eight bytes at a time:
// each byte that ends a run, or only looks as if it might, is met at each
// position of strings around those widths.
TEST(JsonRead, StringsStopAtEveryPositionAndLength) {
  const std::string tail = ", \"" + std::string(20, 'z') + "\"]";
  const std::pair<std::string, std::string> content[] = {
      {"\\\"", "\""}, {"\\\\", "\\"}, {"\\u0001", "\x01"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}};
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t pos = 0; pos < len; ++pos) {
      const std::string head(pos, 'a'), rest(len - pos - 1, 'b');
      for (const auto& [source, text] : content) {
        Value v = parse("[\"" + head + source + rest + "\"" + tail);
        EXPECT_EQ(v.as_array()[0].as_text(), head + text + rest) << len << " " << pos << " " << source;
      }
      for (char control : {'\x01', '\n', '\x1f'}) {
        auto refused = read_json("[\"" + head + control + rest + "\"" + tail);
        ASSERT_FALSE(refused.has_value()) << len << " " << pos;
        EXPECT_STREQ(refused.error().what, "control character (\\u0000-\\u001F) found while parsing a string");
        EXPECT_EQ(refused.error().line, 1u) << len << " " << pos;
        EXPECT_EQ(refused.error().column, pos + 3) << len << " " << pos;
      }
    }
  }
}

// A text not yet checked for UTF-8 is checked as its strings are read: the
// outcome of every read that succeeds is that of checking the whole text,
// whatever the string's length, where the bytes sit in it, whether it is a
// key, holds escapes or ends the text (where it is scanned byte by byte).
TEST(JsonRead, UncheckedTextsAreCheckedForUtf8AsTheirStringsAreRead) {
  const std::string fragments[] = {
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",   // UTF-8
      "\xe9", "\x80", "\xc3", "\xf0\x9f\x98",           // a lone byte, a cut sequence
      "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",   // overlong, surrogate, past U+10FFFF
      "\xc3\\n\xa9", "\\u00e9\xe9", "\xc3\xa9\\t\xe2\x82\xac",  // around escapes
  };
  auto expect_checked = [](const std::string& text) {
    bool utf8 = !is_valid_utf8(text);  // the read must set it
    auto doc = read_json_unchecked(text, utf8);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(utf8, is_valid_utf8(text)) << text;
    EXPECT_TRUE(*doc == parse(text)) << text;
  };
  for (std::size_t len = 0; len <= 33; ++len) {
    for (std::size_t pos = 0; pos <= len; pos += len < 20 ? 1 : 5) {
      const std::string head(pos, 'a'), rest(len - pos, 'b');
      for (const std::string& f : fragments) {
        const std::string body = head + f + rest;
        expect_checked("[\"" + body + "\", \"" + std::string(20, 'z') + "\"]");  // a value with text after it
        expect_checked("{\"" + body + "\": 1, \"k\": [2, 3, 4, 5, 6, 7, 8]}");  // a key
        expect_checked("{\"k\": \"" + body + "\"}");                           // at the very end
      }
    }
  }
  // Outside strings only ASCII reads without a fault.
  bool utf8 = true;
  EXPECT_FALSE(read_json_unchecked("{\"a\": \xc3\xa9}", utf8).has_value());
  EXPECT_FALSE(read_json_unchecked("[1, 2]\xe9", utf8).has_value());
}

// Large texts are read by two threads: each checks the strings it reads.
TEST(JsonRead, UncheckedLargeTextsAreCheckedOnBothThreads) {
  std::string text = "{\n";
  for (int i = 0; text.size() < 1500000; ++i) {
    text += "  \"k" + std::to_string(i) + "\": {\"s\": \"" + std::string(40, 'x') + "\", \"n\": [1, 2.5]},\n";
  }
  text += "  \"last\": null\n}\n";
  std::optional<StandbyThread> standby(std::in_place);
  DocumentArena arena;
  for (double at : {0.1, 0.9}) {
    const std::size_t x = text.find(std::string(40, 'x'), static_cast<std::size_t>(static_cast<double>(text.size()) * at));
    ASSERT_NE(x, std::string::npos);
    for (const char* f : {"\xe9", "\xc3\xa9"}) {
      std::string changed = text;
      changed.replace(x + 7, std::strlen(f), f);
      bool utf8 = !is_valid_utf8(changed);
      ASSERT_TRUE(read_json_unchecked(changed, utf8).has_value());
      EXPECT_EQ(utf8, is_valid_utf8(changed)) << "at " << at << " " << f;
    }
  }
}

TEST(JsonWrite, FloatsUseShortestDigitsAndSwitchNotation) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {0.000001, "1e-6"},
      {1.2345e-7, "1.2345e-7"},
      {123456789.123, "123456789.123"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_json(Value::from_float(c.value), false), c.text) << c.text;
}

// The digits straight from the standard library's shortest conversion.
FloatDigits reference_digits(double value) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, end);
  std::size_t e = text.find('e');
  FloatDigits d{};
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits[d.count++] = c;
  }
  d.exponent = std::stoi(text.substr(e + 1));
  return d;
}

TEST(JsonWrite, FloatDigitsMatchTheGeneralConversion) {
  std::mt19937_64 rng(20261212);
  std::vector<double> values = {1e-5, 0.1, 0.3, 2.5, 1e15, 1125899906842623.0, 1125899906842624.0,
                                0.1 + 0.2, 1.0 / 3, 123456.789e-3, 9007199254740991.0, 4.35};
  for (int i = 0; i < 200000; ++i) {
    // Short decimals at every scale, as configuration files hold them...
    int digits = 1 + static_cast<int>(rng() % 17);
    int exponent = -7 + static_cast<int>(rng() % 24);
    std::string text = std::to_string(rng() % 100000000000000000ull).substr(0, static_cast<std::size_t>(digits)) +
                       "e" + std::to_string(exponent - digits);
    values.push_back(std::stod(text));
    // ...and arbitrary bit patterns.
    double any;
    std::uint64_t bits = rng();
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any) && any != 0) values.push_back(std::fabs(any));
  }
  for (double v : values) {
    FloatDigits got = float_digits(v);
    FloatDigits want = reference_digits(v);
    ASSERT_EQ(std::string_view(got.digits, static_cast<std::size_t>(got.count)),
              std::string_view(want.digits, static_cast<std::size_t>(want.count)))
        << v;
    ASSERT_EQ(got.exponent, want.exponent) << v;
  }
}

TEST(JsonWrite, StringsEscapeAtEveryPositionAndLength) {
  // Short strings take a word-at-a-time path; each special byte is tried at each
  // position of strings on both sides of the inline limit, as values and as keys.
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\x1f': out += "\\u001f"; break;
        default: out += c;
      }
    }
    return out + "\"";
  };
  for (char special : {'"', '\\', '\n', '\x1f', '\x7f', '\xc3'}) {
    for (std::size_t len = 0; len <= 20; ++len) {
      for (std::size_t pos = 0; pos <= len; ++pos) {
        std::string s(len, 'a');
        if (pos < len) s[pos] = special;
        EXPECT_EQ(write_json(Value::string(s), false), reference(s)) << len << " " << pos;
        Value obj = Value::object();
        obj.as_object().insert(std::string_view(s), Value());
        EXPECT_EQ(write_json(obj, false), "{" + reference(s) + ":null}") << len << " " << pos;
      }
    }
  }
}

TEST(JsonWrite, IntegersAndEscapes) {
  EXPECT_EQ(write_json(Value::from_uint(18446744073709551615ull), false), "18446744073709551615");
  EXPECT_EQ(write_json(Value::from_int(INT64_MIN), false), "-9223372036854775808");
  EXPECT_EQ(write_json(Value::string("\t\x1b\"\xC3\xA9/\x7f\\\x01"), false), "\"\\t\\u001b\\\"\xC3\xA9/\x7f\\\\\\u0001\"");
  EXPECT_EQ(write_json(Value::datetime("1979-05-27T07:32:00Z"), false), "\"1979-05-27T07:32:00Z\"");
}

// Every byte below 0x80 in a string, byte for byte: the named escapes, \u00xx
// in lower case for the other control characters, and the rest as it is
// (/ and DEL included). Each sits in a short string and a long one, which are
// written by different paths, as a value and as a key.
TEST(JsonWrite, EveryEscapeByteForByte) {
  EXPECT_EQ(write_json(Value::string("\b\f\n\r\t\"\\/"), false), R"("\b\f\n\r\t\"\\/")");
  auto expected = [](unsigned char c) -> std::string {
    switch (c) {
      case '\b': return "\\b";
      case '\f': return "\\f";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '"': return "\\\"";
      case '\\': return "\\\\";
      default: break;
    }
    if (c < 0x20) {
      const char hex[] = "0123456789abcdef";
      return std::string("\\u00") + hex[c >> 4] + hex[c & 0xF];
    }
    return std::string(1, static_cast<char>(c));
  };
  for (int c = 0; c < 0x80; ++c) {
    const std::string byte(1, static_cast<char>(c));
    const std::string want = expected(static_cast<unsigned char>(c));
    for (const std::string& pad : {std::string("x"), std::string(20, 'x')}) {
      const std::string s = pad + byte + "y";
      const std::string text = "\"" + pad + want + "y\"";
      EXPECT_EQ(write_json(Value::string(s), false), text) << "byte " << c;
      Value obj = Value::object();
      obj.as_object().insert(std::string_view(s), Value());
      EXPECT_EQ(write_json(obj, false), "{" + text + ":null}") << "byte " << c;
    }
  }
}

TEST(JsonWrite, PrettyAndCompactLayouts) {
  Value v = parse(R"({"a": 1, "b": [1, 2], "c": {}, "d": [[]], "e": {"f": [true, null]}})");
  EXPECT_EQ(write_json(v, false), R"({"a":1,"b":[1,2],"c":{},"d":[[]],"e":{"f":[true,null]}})");
  EXPECT_EQ(write_json(v, true),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    []\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": [\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_json(Value::object(), true), "{}");
}

// Puts the split writer's two threads in a fixed order, whatever the machine's
// load: once the second thread runs, it takes `back_first` members (or all it
// can get) while the first waits; then the first goes on to its end while the
// second waits, and the second takes what is left, if anything.
class SplitTurns {
 public:
  static constexpr std::size_t kAll = SIZE_MAX;

  explicit SplitTurns(std::size_t back_first) : back_first_(back_first) {
    current_ = this;
    detail::split_step_hook = &SplitTurns::on_step;
  }
  ~SplitTurns() {
    detail::split_step_hook = nullptr;
    current_ = nullptr;
  }
  SplitTurns(const SplitTurns&) = delete;
  SplitTurns& operator=(const SplitTurns&) = delete;

 private:
  static void on_step(detail::SplitStep s) { current_->step(s); }

  void step(detail::SplitStep s) {
    std::unique_lock lock(mutex_);
    switch (s) {
      case detail::SplitStep::FrontTakes:
        changed_.wait(lock, [&] { return back_done_ || back_steps_ > back_first_; });
        break;
      case detail::SplitStep::FrontDone: front_done_ = true; break;
      case detail::SplitStep::BackTakes:
        if (++back_steps_ > back_first_) {
          changed_.notify_all();
          changed_.wait(lock, [&] { return front_done_; });
        }
        break;
      case detail::SplitStep::BackDone: back_done_ = true; break;
    }
    changed_.notify_all();
  }

  static inline SplitTurns* current_ = nullptr;
  const std::size_t back_first_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t back_steps_ = 0;  // members the second thread went to take
  bool front_done_ = false, back_done_ = false;
};

// Documents nested kMaxNesting deep, as other stages may build them: the value
// of each level of nested_text, built from the inside out.
Value nested_document(const std::vector<Level>& nesting, std::size_t levels) {
  Value v = Value::from_int(1);
  for (std::size_t i = levels; i-- > 0;) {
    // The level's text around a placeholder, read, with the placeholder replaced.
    const Level& level = nesting[i % nesting.size()];
    Value shell = parse(std::string(level.open) + "\"@\"" + level.close);
    Value* slot = nullptr;
    if (shell.is_array()) {
      for (Value& item : shell.as_array()) {
        if (item.is_string() && item.as_text() == "@") slot = &item;
      }
    } else {
      slot = shell.as_object().find("a");
    }
    *slot = std::move(v);
    v = std::move(shell);
  }
  return v;
}

TEST(JsonWrite, ThousandLevelsWriteOnASmallThreadStack) {
  for (const auto& nesting : kNestings) {
    const Value doc = nested_document(nesting, kMaxNesting);
    const std::string compact = nested_text(nesting, kMaxNesting);
    testing::run_on_stack(testing::kSmallThreadStack, [&] {
      EXPECT_EQ(write_json(doc, false), compact);
      const std::string pretty = write_json(doc, true);
      // The innermost value sits kMaxNesting levels in, and the layout holds
      // the same text.
      std::size_t deepest = 0;
      for (std::size_t at = pretty.find('\n'); at != std::string::npos; at = pretty.find('\n', at + 1)) {
        deepest = std::max(deepest, pretty.find_first_not_of(' ', at + 1) - at - 1);
      }
      EXPECT_EQ(deepest, 2 * kMaxNesting);
      std::string squeezed;
      bool in_string = false;
      for (char c : pretty) {
        if (c == '"') in_string = !in_string;
        if (in_string || (c != ' ' && c != '\n')) squeezed += c;
      }
      EXPECT_EQ(squeezed, compact);
    });
  }
}

// A second thread writing a top-level container's members from the back gives
// the text of one thread, wherever it starts, however the two share the
// members, and stops at a non-finite float on either side.
TEST(JsonWrite, SplitWritingMatchesWritingAlone) {
  auto member = [](int i, bool wide) {
    Value inner = Value::object();
    inner.as_object().insert("n", Value::from_int(i));
    std::size_t length = wide ? 20000 : static_cast<std::size_t>(i % 7) * 5;
    inner.as_object().insert("s", Value::string(std::string(length, 'x') + "\n"));
    Value list = Value::array();
    for (int k = 0; k < i % 4; ++k) list.as_array().push_back(Value::from_float(k + 0.5));
    inner.as_object().insert("list", std::move(list));
    return inner;
  };
  // Members the second thread takes before the first goes on; unordered
  // (the threads as they come) when not given.
  const std::optional<std::size_t> orders[] = {std::nullopt, 0, 1, 5, SplitTurns::kAll};
  for (int count : {2, 3, 17, 100}) {
    for (bool array : {false, true}) {
      for (int bad : {-1, 0, count / 2, count - 1}) {  // where a non-finite float sits, if anywhere
        Value doc = array ? Value::array() : Value::object();
        for (int i = 0; i < count; ++i) {
          Value m = i == bad ? Value::from_float(std::numeric_limits<double>::infinity()) : member(i, count == 100);
          if (array) {
            doc.as_array().push_back(std::move(m));
          } else {
            doc.as_object().insert("key" + std::to_string(i), std::move(m));
          }
        }
        for (bool pretty : {false, true}) {
          std::string alone;
          bool alone_ok = detail::write_json_split(alone, doc, pretty, SIZE_MAX);
          EXPECT_EQ(alone_ok, bad < 0);
          for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{60}, std::size_t{400}}) {
            for (std::optional<std::size_t> back_first : orders) {
              std::optional<SplitTurns> turns;
              if (back_first) turns.emplace(*back_first);
              std::string where = std::to_string(count) + " members, split from " + std::to_string(from) +
                                  (back_first ? ", second thread first for " + std::to_string(*back_first) : "");
              std::string split;
              bool split_ok = detail::write_json_split(split, doc, pretty, from);
              EXPECT_EQ(split_ok, alone_ok) << where;
              if (alone_ok) {
                EXPECT_EQ(split, alone) << where;
              }
              // The same members handed over apart, then put in place by their pieces.
              turns.reset();
              if (back_first) turns.emplace(*back_first);
              std::string main;
              DetachedMembers detached;
              EXPECT_EQ(detail::write_json_split(main, doc, pretty, from, &detached), alone_ok) << where;
              if (alone_ok) {
                std::string joined;
                for (std::string_view piece : detached.pieces(main)) joined += piece;
                EXPECT_EQ(joined, alone) << where << ", detached";
                // These split early enough to leave the second thread members.
                if (back_first > 0 && count >= 17) {
                  EXPECT_FALSE(detached.ends.empty()) << where;
                }
              }
            }
          }
        }
      }
    }
  }
}

// With storage to reuse, the second thread fills it from the top down while
// the first one claims room from the bottom up: whether the second thread's
// members all fit, spill over into its own buffer once the two meet, or the
// first thread has to move its text out from under them, the pieces join to
// the text of one thread.
TEST(JsonWrite, SplitWritingIntoReusedStorageMatchesWritingAlone) {
  StandbyThread standby;  // the second thread starts at once, as in the command
  // Small members first: the second thread's own buffer is sized by them, and
  // its first members outgrow it.
  Value doc = Value::object();
  for (int i = 0; i < 300; ++i) {
    Value inner = Value::object();
    inner.as_object().insert("n", Value::from_int(i));
    std::size_t length = i < 10 ? 0 : static_cast<std::size_t>(i % 5) * 6000;
    inner.as_object().insert("s", Value::string(std::string(length, 'x')));
    doc.as_object().insert("key" + std::to_string(i), std::move(inner));
  }
  std::string alone;
  ASSERT_TRUE(detail::write_json_split(alone, doc, true, SIZE_MAX));
  const std::size_t total = alone.size();
  // Counted over the runs in a fixed order: the second thread first for 100
  // members, say, fills its part of the storage until the next one does not
  // fit, then the first thread runs into its part and moves out.
  int used_storage = 0, spilled = 0, moved_out = 0;
  for (std::optional<std::size_t> back_first : {std::optional<std::size_t>{}, std::optional<std::size_t>{0},
                                                 std::optional<std::size_t>{100}, std::optional<std::size_t>{200},
                                                 std::optional<std::size_t>{SplitTurns::kAll}}) {
    for (std::size_t reuse : {std::size_t{0}, std::size_t{1100000}, total / 3, total / 2, total - 100000, total + 1000000,
                              std::size_t{100} << 20}) {
      std::optional<SplitTurns> turns;
      if (back_first) turns.emplace(*back_first);
      std::string main;
      main.reserve(total + 2000000);
      DetachedMembers detached;
      detached.reuse_below = reuse;
      ASSERT_TRUE(detail::write_json_split(main, doc, true, 60, &detached));
      std::string joined;
      for (std::string_view piece : detached.pieces(main)) joined += piece;
      ASSERT_EQ(joined.size(), total) << "reusing " << reuse;
      EXPECT_TRUE(joined == alone) << "reusing " << reuse;
      // With room for everything the two parts never meet, so nothing spills;
      // also not a member that grew the second thread's own buffer.
      if (reuse >= total + 1000000) {
        EXPECT_TRUE(detached.ends.empty()) << "reusing " << reuse;
      }
      if (back_first) {
        used_storage += !detached.tail.empty();
        spilled += !detached.tail.empty() && !detached.ends.empty();
        moved_out += !detached.kept.empty();
      }
    }
  }
  EXPECT_GT(used_storage, 0);
  EXPECT_GT(spilled, 0);
  EXPECT_GT(moved_out, 0);
}

// A fenced buffer writes only what its fence grants; refused, it goes on in
// new storage and hands the old one, with its text so far, to the fence.
TEST(OutBuffer, FencedTextMovesOutWhenRefused) {
  struct Limit final : OutBuffer::Fence {
    std::size_t limit = 0;
    std::string kept;
    std::size_t used = 0;
    std::size_t extend(std::size_t need, std::size_t want) noexcept override {
      return need <= limit ? std::min(want, limit) : 0;
    }
    void keep(std::string storage, std::size_t text) noexcept override {
      kept = std::move(storage);
      used = text;
    }
  } fence;
  std::string target = "head";
  target.reserve(8 << 20);
  std::string expected = "head";
  const char* first = nullptr;
  {
    OutBuffer out(target);
    first = out.storage();
    fence.limit = out.writable_end() + 5000;
    std::memset(out.storage() + fence.limit, '#', 100);  // above the fence
    out.set_fence(&fence);
    for (int i = 0; i < 400; ++i) {
      std::string chunk(10000, static_cast<char>('a' + i % 26));
      out.append(chunk);
      expected += chunk;
    }
    EXPECT_FALSE(out.fenced());
    EXPECT_NE(out.storage(), first);
  }
  ASSERT_EQ(fence.kept.data(), first);
  EXPECT_LE(fence.used, fence.limit);
  EXPECT_EQ(fence.kept.substr(0, fence.used) + target, expected);
  EXPECT_EQ(fence.kept.substr(fence.limit, 100), std::string(100, '#'));  // never written past the fence
}

// Reserving is a hint: asking for more than a string can hold leaves the
// text and the buffer as they were, and writing goes on.
TEST(OutBuffer, ReservingMoreThanCanBeHadIsHarmless) {
  std::string target = "abc";
  {
    OutBuffer out(target);
    out.append(std::string(300000, 'x'));  // past the size from which pages are mapped ahead
    out.append("0123456789");              // the storage doubles: room is left
    out.reserve(target.max_size());
    out.append("end");
  }
  EXPECT_EQ(target, "abc" + std::string(300000, 'x') + "0123456789end");
}

TEST(JsonWrite, RoundTripsWhatItReads) {
  const char* text = R"({"k":[1,-2,3.25,1e-7,"x\n",{"":null}],"u":18446744073709551615,"big":1.7976931348623157e+308})";
  Value v = parse(text);
  EXPECT_EQ(parse(write_json(v, true)), v);
  EXPECT_EQ(write_json(parse(write_json(v, false)), false), write_json(v, false));
}

}  // namespace
}  // namespace velm
