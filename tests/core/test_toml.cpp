// The TOML reader and writer: grammar areas, definition rules, error frames, nesting limits, layout.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "core/arena.hpp"
#include "core/datetime.hpp"
#include "core/json.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"
#include "core/visible.hpp"
#include "small_stack.hpp"
#include "test_toml_support.hpp"

namespace velm {
namespace {

// On invalid JSON it records a nonfatal failure and returns a default Value, so the calling test
// keeps running.
Value json(std::string_view text) {
  auto v = read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// Used only in failure messages, to show a document as JSON text.
std::string show(const Value& v) { return write_json(v, false); }

// ---- date-times ----------------------------------------------------------------

TEST(Datetime, CanonicalTexts) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Canonical texts upper-case T and Z, put T in place of a space, write -00:00 as +00:00, and
  // trim the fraction's trailing zeros down to one digit, so ".500" becomes ".5" and ".000"
  // becomes ".0".
  const Case cases[] = {
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27 07:32:00.500", "1979-05-27T07:32:00.5"},
      {"1979-05-27t07:32:00z", "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00-00:00", "1979-05-27T07:32:00+00:00"},
      {"1979-05-27T07:32:00+00:00", "1979-05-27T07:32:00+00:00"},
      {"1979-05-27T00:32:00.999999-07:00", "1979-05-27T00:32:00.999999-07:00"},
      {"1979-05-27 07:32Z", "1979-05-27T07:32Z"},
      {"1979-05-27T07:32", "1979-05-27T07:32"},
      {"1979-05-27", "1979-05-27"},
      {"07:32", "07:32"},
      {"07:32:00", "07:32:00"},
      {"00:00:00.000", "00:00:00.0"},
      {"00:00:00.1234567891234", "00:00:00.123456789"},  // past nine digits: dropped, not rounded
      {"00:00:00.9999999999", "00:00:00.999999999"},
      {"2000-02-29", "2000-02-29"},
      {"2024-02-29", "2024-02-29"},
      {"1987-07-05T17:45:56.600+08:00", "1987-07-05T17:45:56.6+08:00"},
      {"23:59:60", "23:59:60"},  // leap second
      {"0001-01-01T00:00:00+23:59", "0001-01-01T00:00:00+23:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_datetime(c.text), std::optional<std::string>(c.canonical)) << c.text;
  }
}

TEST(Datetime, RefusesInvalidTexts) {
  // These include a leap day in a non-leap year, hour 24, an offset hour of 24, an offset without
  // its colon, a time with an offset but no date, and trailing text or space.
  const char* cases[] = {
      "", "1979", "1979-05", "1979-13-01", "1979-00-01", "1979-04-31", "1979-05-00", "1979-05-32",
      "1900-02-29", "2023-02-29", "1979-5-27", "1979-05-7", "10000-01-01", "79-05-27",
      "24:00:00", "07:60:00", "07:32:61", "7:32:00", "07:3", "07:32:", "07:32:00.", "07:32.5",
      "1979-05-27T", "1979-05-27T07", "1979-05-27 07:32:00 ", "1979-05-27T07:32:00+24:00",
      "1979-05-27T07:32:00+07:60", "1979-05-27T07:32:00+0700", "1979-05-27T07:32:00+07",
      "07:32:00Z", "1979-05-27T07:32:00Zx", "1979-05-27X07:32:00", "1979-05-27 ",
  };
  for (const char* text : cases) EXPECT_EQ(canonical_datetime(text), std::nullopt) << text;
}

TEST(Datetime, FaultNamesThePartAndWhereItStarts) {
  DatetimeParts parts;
  DatetimeFault fault;
  // A return of 0 marks a refusal. The fault offset is zero-based: in "2023-02-29" the day starts
  // at byte 8.
  ASSERT_EQ(scan_datetime("2023-02-29", parts, fault), 0u);
  EXPECT_EQ(fault.offset, 8u);
  EXPECT_STREQ(fault.part(), "day");
  EXPECT_STREQ(fault.expected(), "day between 01 and 28");
  ASSERT_EQ(scan_datetime("1979-05-27T07:32:00+25:00", parts, fault), 0u);
  // In "1979-05-27T07:32:00+25:00", byte 19 is the sign, so the offset hour starts at byte 20.
  EXPECT_EQ(fault.offset, 20u);
  EXPECT_STREQ(fault.part(), "offset hour");
}

// ---- reading: one table per grammar area ---------------------------------------

struct ReadCase {
  const char* toml;
  const char* json;  // the expected document
};

// A read failure is recorded and the next case still runs; a document that reads is compared with
// the case's JSON through Value equality.
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    auto doc = read_toml(c.toml);
    if (!doc) {
      ADD_FAILURE() << c.toml << "\n" << doc.error().message();
      continue;
    }
    EXPECT_TRUE(*doc == json(c.json)) << c.toml << "\n got " << show(*doc) << "\nwant " << c.json;
  }
}

TEST(TomlRead, Keys) {
  expect_reads({
      {"", "{}"},
      {"# only a comment\n\n", "{}"},
      {"\xEF\xBB\xBF" "a = 1", R"({"a":1})"},
      {"key = 1\nbare_key-2 = 2\n1234 = 3", R"({"key":1,"bare_key-2":2,"1234":3})"},
      {R"("127.0.0.1" = 1)", R"({"127.0.0.1":1})"},
      {R"("" = 1)", R"({"":1})"},
      {"'' = 1", R"({"":1})"},
      {R"("a\tb" = 1)", R"({"a\tb":1})"},
      {"'a\\b' = 1", R"({"a\\b":1})"},
      {"a.b.c = 1\na.d = 2", R"({"a":{"b":{"c":1},"d":2}})"},
      {"a . b\t.  \"c.d\" = 1", R"({"a":{"b":{"c.d":1}}})"},
      {"3.14159 = 1", R"({"3":{"14159":1}})"},
      {"true = 1\ninf = 2", R"({"true":1,"inf":2})"},
      // Keys keep the order of their first definition.
      {"b = 1\na.x = 2\nc = 3\na.y = 4", R"({"b":1,"a":{"x":2,"y":4},"c":3})"},
  });
}

TEST(TomlRead, Strings) {
  expect_reads({
      {R"(s = "a\"b\\c\bd\te\nf\fg\rh")", R"({"s":"a\"b\\c\bd\te\nf\fg\rh"})"},
      {R"(s = "\e\x41\u00E9\U0001F600")", R"({"s":"\u001bAé😀"})"},
      {R"(s = "tab	inside")", R"({"s":"tab\tinside"})"},
      {"s = 'C:\\path\\\"x\"'", R"({"s":"C:\\path\\\"x\""})"},
      {"s = \"\"\"\nline1\nline2\"\"\"", R"({"s":"line1\nline2"})"},
      {"s = \"\"\"\n\nkeeps the second\"\"\"", R"({"s":"\nkeeps the second"})"},
      {"s = \"\"\"\r\nwindows\r\nlines\"\"\"", R"({"s":"windows\nlines"})"},
      {"s = \"\"\"a \\\n    \n   b\"\"\"", R"({"s":"a b"})"},
      {"s = \"\"\"a \\  \r\n  b\\\n\"\"\"", R"({"s":"a b"})"},
      {R"(s = """""x""""")", R"({"s":"\"\"x\"\""})"},
      {R"(s = """a""\"b""")", R"({"s":"a\"\"\"b"})"},
      {"s = '''\nI [dw]on't need \\d{2}'''", R"({"s":"I [dw]on't need \\d{2}"})"},
      {"s = ''''quoted'''''", R"({"s":"'quoted''"})"},
      {"s = '''a\r\nb'''", R"({"s":"a\nb"})"},
      {"s = \"é€😀\"", R"({"s":"é€😀"})"},
  });
}

// Plain runs of string content are skipped sixteen bytes at a time: each byte
// that ends a run, or only looks as if it might, is met at each position of
// basic and literal strings around that width, with text after them.
TEST(TomlRead, StringsStopAtEveryPositionAndLength) {
  // A second key follows the tested string, so the string must end at its own closing quote and
  // the rest of the text must still read.
  const std::string tail = "\nz = \"" + std::string(20, 'z') + "\"\n";
  struct Piece {
    char quote;
    std::string source, text;
  };
  // Each piece pairs its source spelling with the text it decodes to. Inside literal strings a
  // backslash or double quote is plain content, and in both kinds a tab, é and a single quote are
  // kept as they are.
  const Piece pieces[] = {{'"', "\\\"", "\""}, {'"', "\\\\", "\\"}, {'"', "\t", "\t"},
                          {'"', "\xc3\xa9", "\xc3\xa9"}, {'"', "'", "'"},  {'\'', "\\", "\\"},
                          {'\'', "\"", "\""}, {'\'', "\t", "\t"}, {'\'', "\xc3\xa9", "\xc3\xa9"}};
  // Lengths 1 to 40 put the piece before, on and past the 16- and 32-byte boundaries.
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t pos = 0; pos < len; ++pos) {
      // For len 3 and pos 1 the content is "a", the piece, then "b": pos bytes before the piece
      // and len - pos - 1 after it.
      const std::string head(pos, 'a'), rest(len - pos - 1, 'b');
      for (const Piece& piece : pieces) {
        auto doc = read_toml("s = " + std::string(1, piece.quote) + head + piece.source + rest + piece.quote + tail);
        ASSERT_TRUE(doc.has_value()) << len << " " << pos << " " << piece.source << "\n" << doc.error().message();
        EXPECT_EQ(doc->as_object().find("s")->as_text(), head + piece.text + rest) << len << " " << pos;
      }
      for (char quote : {'"', '\''}) {
        for (char control : {'\x01', '\x1f', '\x7f'}) {
          auto refused = read_toml("s = " + std::string(1, quote) + head + control + rest + quote + tail);
          ASSERT_FALSE(refused.has_value()) << len << " " << pos;
          EXPECT_EQ(refused.error().fault, TomlFault::ControlInString) << len << " " << pos;
          // "s = " fills columns 1 to 4 and the quote is column 5, so the control after pos bytes
          // of head sits at column pos + 6; at pos 0 that is column 6.
          EXPECT_EQ(refused.error().column, pos + 6) << len << " " << pos;
        }
      }
    }
  }
}

// Bare keys are scanned sixteen bytes at a time: keys of every length around
// that width end at whatever follows them.
TEST(TomlRead, BareKeysOfEveryLength) {
  const std::string tail = "\nz = \"" + std::string(20, 'z') + "\"\n";
  for (std::size_t len = 1; len <= 40; ++len) {
    std::string key;
    // Cycling through "aZ9-_" puts every class of bare-key character in the key.
    for (std::size_t i = 0; i < len; ++i) key += "aZ9-_"[i % 5];
    for (const char* after : {" = 1", "= 1", "\t=1", ".k = 1", " . k = 1"}) {
      auto doc = read_toml(key + after + tail);
      ASSERT_TRUE(doc.has_value()) << key << after << "\n" << doc.error().message();
      const Value* v = doc->as_object().find(key);
      ASSERT_NE(v, nullptr) << key << after;
      // After a dotted follower the key holds a table containing k; after any other follower it
      // holds the integer 1.
      EXPECT_TRUE(v->is_object() ? v->as_object().find("k") != nullptr : v->as_number().i == 1) << key << after;
    }
    // é, ! and ~ cannot occur in a bare key, so the fault is reported at the first byte after the
    // key, column len + 1.
    for (const char* after : {"\xc3\xa9 = 1", "! = 1", "~ = 1"}) {
      auto refused = read_toml(key + after + tail);
      ASSERT_FALSE(refused.has_value()) << key << after;
      EXPECT_EQ(refused.error().column, len + 1) << key << after;
    }
  }
}

TEST(TomlRead, Numbers) {
  expect_reads({
      {"a = 0\nb = +99\nc = -17\nd = 1_000\ne = 5_349_221\nf = -0\ng = +0",
       R"({"a":0,"b":99,"c":-17,"d":1000,"e":5349221,"f":0,"g":0})"},
      {"a = 9223372036854775807\nb = -9223372036854775808",
       R"({"a":9223372036854775807,"b":-9223372036854775808})"},
      {"a = 0xDEAD_beef\nb = 0o755\nc = 0b1101_0110\nd = 0x00ff\ne = 0x7FFFFFFFFFFFFFFF",
       R"({"a":3735928559,"b":493,"c":214,"d":255,"e":9223372036854775807})"},
      {"a = 1.0\nb = 3.1415\nc = -0.01\nd = 5e+22\ne = 1e06\nf = -2E-2\ng = 6.626e-34\nh = 224_617.445_991",
       R"({"a":1.0,"b":3.1415,"c":-0.01,"d":5e22,"e":1e6,"f":-0.02,"g":6.626e-34,"h":224617.445991})"},
      {"a = +1.5\nb = 1e-400\nc = 1.7976931348623157e308", R"({"a":1.5,"b":0.0,"c":1.7976931348623157e308})"},
      {"a = true\nb = false", R"({"a":true,"b":false})"},
  });
  // Infinities, NaNs and negative zero have no JSON text, so they are checked on the read values
  // directly.
  auto doc = read_toml("a = inf\nb = +inf\nc = -inf\nd = nan\ne = +nan\nf = -nan\ng = -0.0\nh = -1e-400");
  ASSERT_TRUE(doc.has_value());
  const Object& o = doc->as_object();
  EXPECT_EQ(o.find("a")->as_number().f, HUGE_VAL);
  EXPECT_EQ(o.find("b")->as_number().f, HUGE_VAL);
  EXPECT_EQ(o.find("c")->as_number().f, -HUGE_VAL);
  for (const char* k : {"d", "e", "f"}) EXPECT_TRUE(std::isnan(o.find(k)->as_number().f)) << k;
  // Both -0.0 and the underflowing -1e-400 must keep the sign bit.
  for (const char* k : {"g", "h"}) {
    EXPECT_EQ(o.find(k)->as_number().f, 0.0) << k;
    EXPECT_TRUE(std::signbit(o.find(k)->as_number().f)) << k;
  }
}

// Short decimals take a fast path: it must agree with a correctly rounded
// conversion on every literal, at the edges of the path (nineteen digits, 2^53,
// powers of ten to 10^22 either way) and past them, with underscores and signs.
TEST(TomlRead, DecimalLiteralsRoundCorrectly) {
  // An xorshift generator with a fixed seed, so the 100000 literals are the same on every run.
  std::uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 100000; ++i) {
    // From 1 to 20 digits, which crosses the 19-digit edge of the fast path.
    const std::uint64_t digits = next() % 20 + 1;
    std::string plain = (next() % 3 == 0) ? "-" : "";
    // std::from_chars does not take a leading '+', so a plus sign goes only into the TOML literal,
    // and only when there is no minus.
    std::string literal = plain.empty() && next() % 4 == 0 ? "+" : plain;
    // A point is placed only when point falls strictly between 0 and digits, because the loop
    // never places one before the first digit and never reaches d == digits.
    const std::uint64_t point = next() % (digits + 1);
    for (std::uint64_t d = 0; d < digits; ++d) {
      if (d == point && d != 0) {
        plain += '.';
        literal += '.';
      } else if (d != 0 && next() % 8 == 0) {
        literal += '_';
      }
      char c = static_cast<char>('0' + next() % 10);
      // A nonzero first digit avoids the leading zero that TOML refuses.
      if (d == 0 && c == '0') c = '1';
      plain += c;
      literal += c;
    }
    if (next() % 3 == 0) {
      // Exponents run from -30 to 30, so the powers of ten pass 10^22 in both directions.
      const std::string e = "e" + std::to_string(static_cast<int>(next() % 61) - 30);
      plain += e;
      literal += e;
    }
    // Without a point or an exponent the literal would read as an integer, so ".5" is added to
    // keep it a float.
    if (plain.find_first_of(".e") == std::string::npos) {
      plain += ".5";
      literal += ".5";
    }
    double expected = 0;
    // std::from_chars is correctly rounded, so its result on the plain spelling is the reference
    // value.
    std::from_chars(plain.data(), plain.data() + plain.size(), expected);
    auto doc = read_toml("x = " + literal);
    ASSERT_TRUE(doc.has_value()) << literal;
    const Number n = doc->as_object().find("x")->as_number();
    ASSERT_EQ(n.repr, Number::Repr::Float) << literal;
    // Comparing bit patterns catches one-ulp differences that a floating-point comparison could
    // hide.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(n.f), std::bit_cast<std::uint64_t>(expected)) << literal;
  }
}

TEST(TomlRead, DatetimesAreStoredCanonically) {
  auto doc = read_toml(
      "a = 1979-05-27 07:32:00Z\nb = 1979-05-27t07:32:00.500z\nc = 07:32\nd = [1979-05-27, 00:00:00.000]\n"
      "e = 1979-05-27 # a date, then a comment\nf = {t = 1979-05-27T07:32:00-00:00}");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const Object& o = doc->as_object();
  // Checks that each value is stored as a date-time and not as a string, and returns its stored
  // text.
  auto text = [](const Value& v) {
    EXPECT_TRUE(v.is_datetime());
    return std::string(v.as_text());
  };
  EXPECT_EQ(text(*o.find("a")), "1979-05-27T07:32:00Z");
  EXPECT_EQ(text(*o.find("b")), "1979-05-27T07:32:00.5Z");
  EXPECT_EQ(text(*o.find("c")), "07:32");
  EXPECT_EQ(text(o.find("d")->as_array()[0]), "1979-05-27");
  EXPECT_EQ(text(o.find("d")->as_array()[1]), "00:00:00.0");
  EXPECT_EQ(text(*o.find("e")), "1979-05-27");
  EXPECT_EQ(text(*o.find("f")->as_object().find("t")), "1979-05-27T07:32:00+00:00");
}

TEST(TomlRead, ArraysAndInlineTables) {
  expect_reads({
      {"a = []\nb = [ ]\nc = [1, 'x', [2, [3]], {y = 4}]", R"({"a":[],"b":[],"c":[1,"x",[2,[3]],{"y":4}]})"},
      {"a = [\n  1, # one\n  2,\n  # between\n]", R"({"a":[1,2]})"},
      {"a = [\r\n1,\r\n2\r\n]", R"({"a":[1,2]})"},
      {"a = {}\nb = { x = 1, y.z = 2, y.w = 3 }", R"({"a":{},"b":{"x":1,"y":{"z":2,"w":3}}})"},
      {"a = {\n  x = 1, # comment\n  y = { z = [1,\n 2] },\n}", R"({"a":{"x":1,"y":{"z":[1,2]}}})"},
      {"a = [{b = 1}, {b = 2}]", R"({"a":[{"b":1},{"b":2}]})"},
  });
}

TEST(TomlRead, TablesAndArraysOfTables) {
  // Covers implicit parent tables created by a deeper header, and headers that reach the newest
  // element of an array of tables.
  expect_reads({
      {"[a]\nx = 1\n[b]\ny = 2", R"({"a":{"x":1},"b":{"y":2}})"},
      {"[ a . \"b.c\" . 'd' ]\n", R"({"a":{"b.c":{"d":{}}}})"},
      {"[x.y.z.w]\n[x]\nk = 1", R"({"x":{"y":{"z":{"w":{}}},"k":1}})"},
      {"[[p]]\nn = 1\n[[p]]\n[[p]]\nn = 3", R"({"p":[{"n":1},{},{"n":3}]})"},
      {"[[f]]\nn = 'a'\n[f.phys]\nc = 1\n[[f.v]]\nn = 1\n[[f.v]]\nn = 2\n[[f]]\nn = 'b'\n[[f.v]]\nn = 3",
       R"({"f":[{"n":"a","phys":{"c":1},"v":[{"n":1},{"n":2}]},{"n":"b","v":[{"n":3}]}]})"},
      // Dotted keys define tables that a later header may add sub-tables to.
      {"[fruit]\napple.color = 'red'\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true",
       R"({"fruit":{"apple":{"color":"red","taste":{"sweet":true},"texture":{"smooth":true}}}})"},
      {"a.b = 1\n[a.c]\nd = 2", R"({"a":{"b":1,"c":{"d":2}}})"},
      {"[a]\nb.c = 1\nb.d = 2", R"({"a":{"b":{"c":1,"d":2}}})"},
      // A header names a table inside the latest element of an array of tables.
      {"[[a]]\n[a.b]\nx = 1\n[[a]]\n[a.b]\nx = 2", R"({"a":[{"b":{"x":1}},{"b":{"x":2}}]})"},
      {"[[a.b]]\n[a.b.c]\nx = 1\n[[a.b]]\n[a.b.c.d]\nx = 2",
       R"({"a":{"b":[{"c":{"x":1}},{"c":{"d":{"x":2}}}]}})"},
      // Headers sharing their first parts, spelled alike or not.
      {"[a.b.c]\nx = 1\n[a.'b'.d]\ny = 2\n[a.\"\\u0062\".e]\n[a.b.e.f]",
       R"({"a":{"b":{"c":{"x":1},"d":{"y":2},"e":{"f":{}}}}})"},
  });
}

// ---- refused documents: faults and where they are marked -------------------------

struct FaultCase {
  const char* toml;
  TomlFault fault;
  std::size_t line;
  std::size_t column;
};

// Each refused document must report the expected fault at the expected one-based line and column;
// an accepted document is recorded as a failure.
void expect_faults(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    auto doc = read_toml(c.toml);
    if (doc) {
      ADD_FAILURE() << "accepted: " << c.toml;
      continue;
    }
    const TomlSyntaxError& e = doc.error();
    EXPECT_EQ(e.fault, c.fault) << c.toml << "\n" << e.message();
    EXPECT_EQ(e.line, c.line) << c.toml << "\n" << e.message();
    EXPECT_EQ(e.column, c.column) << c.toml << "\n" << e.message();
  }
}

TEST(TomlRead, RefusesRedefinitions) {
  using F = TomlFault;
  // The column marks the part that repeats: in "a.b = 1\na.b = 2" that is b at column 3, and in
  // "[a.b.c]\n[a.b.c]" it is c at column 6.
  expect_faults({
      {"a = 1\na = 2", F::DuplicateKey, 2, 1},
      {"a = 1\n\"a\" = 2", F::DuplicateKey, 2, 1},
      {"a.b = 1\na.b = 2", F::DuplicateKey, 2, 3},
      {"a = {b = 1, b = 2}", F::DuplicateKey, 1, 13},
      {"[a]\n[a]", F::DuplicateTable, 2, 2},
      {"[a.b]\n[a]\n[a]", F::DuplicateTable, 3, 2},
      {"[a.b.c]\n[a.b.c]", F::DuplicateTable, 2, 6},
      {"[a.b]\n[a.b.c]\n[a.\"b\"]", F::DuplicateTable, 3, 4},
      {"[a]\nb = 1\n[a.b]", F::DuplicateKey, 3, 4},
      {"[fruit]\napple.color = 1\n[fruit.apple]", F::TableDefinedByDottedKeys, 3, 8},
      {"[a.b.c]\n[a]\nb.c.t = 1", F::DottedKeysIntoHeaderTable, 3, 1},
      {"[a.b]\n[a]\nb.x = 1", F::DottedKeysIntoHeaderTable, 3, 1},
      {"a = {b = 1}\na.c = 2", F::ExtendInlineTable, 2, 1},
      {"a = {}\n[a.b]", F::ExtendInlineTable, 2, 2},
      {"a = {b = {}}\n[[a.b]]", F::ExtendInlineTable, 2, 3},
      {"a = []\n[[a]]", F::ExtendStaticArray, 2, 3},
      {"a = [{}]\n[a.b]", F::ExtendStaticArray, 2, 2},
      {"a = 1\na.b = 2", F::NotATable, 2, 1},
      {"a = 1\n[a.b]", F::NotATable, 2, 2},
      {"[[a.b]]\n[a]\nb.y = 2", F::NotATable, 3, 1},
      {"[[t]]\n[t]", F::TableHeaderOnArray, 2, 2},
      {"[t]\n[[t]]", F::ArrayHeaderOnTable, 2, 3},
      {"a = {k = 1, k.name = 'x'}", F::NotATable, 1, 13},
      {"a = { b = {}, b.c = 1 }", F::ExtendInlineTable, 1, 15},
  });
}

TEST(TomlRead, RefusesMalformedText) {
  using F = TomlFault;
  // A fault at the end of the text is reported one column past its last character, as with "a ="
  // at column 4.
  expect_faults({
      {"a = 1 b = 2", F::UnexpectedContent, 1, 7},
      {"a", F::KeyWithoutEquals, 1, 2},
      {"a b = 1", F::UnexpectedAfterKey, 1, 3},
      {"a =", F::MissingValue, 1, 4},
      {"a = # no value", F::MissingValue, 1, 5},
      {"a = hello", F::InvalidValue, 1, 5},
      {"a = True", F::InvalidValue, 1, 5},
      {"a = 1\rb = 2", F::LoneCarriageReturn, 1, 6},
      {"# bell \x07", F::ControlInComment, 1, 8},
      {"# \xFF", F::InvalidUtf8, 1, 3},
      {"a = \"\xED\xA0\x80\"", F::InvalidUtf8, 1, 6},  // an encoded surrogate
      {"= 1", F::InvalidKey, 1, 1},
      {"a. = 1", F::InvalidKey, 1, 4},
      {"\"\"\"k\"\"\" = 1", F::MultilineKey, 1, 1},
      {"[a", F::UnclosedHeader, 1, 3},
      {"[[a]", F::UnclosedArrayHeader, 1, 4},
      {"[a] b = 1", F::UnexpectedContent, 1, 5},
      {"a = [1, 2", F::UnclosedArray, 1, 10},
      {"a = [1 2]", F::ArraySeparator, 1, 8},
      {"a = [1,,2]", F::MissingArrayValue, 1, 8},
      {"a = {b = 1", F::UnclosedInlineTable, 1, 11},
      {"a = {b = 1 c = 2}", F::InlineTableSeparator, 1, 12},
      {"a = {,}", F::MissingInlineKey, 1, 6},
      {"a = \"abc\nd\"", F::UnclosedBasicString, 1, 9},
      {"a = 'abc", F::UnclosedLiteralString, 1, 9},
      {"a = \"\"\"abc", F::UnclosedMultilineBasicString, 1, 11},
      {"a = '''abc''", F::UnclosedMultilineLiteralString, 1, 13},
      {"a = \"a\x01\"", F::ControlInString, 1, 7},
      {"a = \"\"\"a\rb\"\"\"", F::ControlInString, 1, 9},
      {"a = \"\\q\"", F::InvalidEscape, 1, 6},
      {"a = \"\\x4\"", F::InvalidHexEscape, 1, 9},
      {"a = \"\\uD800\"", F::InvalidCodePoint, 1, 6},
      {"a = \"\\U00110000\"", F::InvalidCodePoint, 1, 6},
      {"a = \"\"\"x\"\"\"\"\"\"", F::QuoteRun, 1, 14},
      {"a = 1x", F::InvalidNumber, 1, 5},
      {"a = 1.2.3", F::InvalidNumber, 1, 5},
      {"a = 012", F::LeadingZero, 1, 5},
      {"a = -0x1", F::SignedRadix, 1, 5},
      {"a = +-1", F::RedundantSign, 1, 6},
      {"a = 1__0", F::MisplacedUnderscore, 1, 6},
      {"a = 1_", F::MisplacedUnderscore, 1, 6},
      {"a = 1_.0", F::MisplacedUnderscore, 1, 6},
      {"a = 7.", F::MissingFraction, 1, 7},
      {"a = .7", F::InvalidValue, 1, 5},
      {"a = 1e", F::MissingExponent, 1, 7},
      {"a = 0xG", F::InvalidHexDigit, 1, 7},
      {"a = 0o8", F::InvalidOctalDigit, 1, 7},
      {"a = 0b102", F::InvalidBinaryDigit, 1, 9},
      {"a = 9223372036854775808", F::IntegerOutOfRange, 1, 5},
      {"a = -9223372036854775809", F::IntegerOutOfRange, 1, 5},
      {"a = 0x8000000000000000", F::IntegerOutOfRange, 1, 5},
      {"a = 1e400", F::FloatOutOfRange, 1, 5},
      {"a = 1979-13-01", F::InvalidDatetime, 1, 10},
      {"a = 1979-05-27T07:32:00Zx", F::InvalidDatetime, 1, 5},
  });
}

// Escapes at each bound of the surrogate range and of the code space, in both
// widths: the ones just outside are characters, the ones inside are refused
// (a surrogate has no UTF-8 form, so accepting one would write invalid text).
TEST(TomlRead, UnicodeEscapesAtTheSurrogateBounds) {
  // U+D7FF and U+E000 sit just outside the surrogate range and U+10FFFF is the last code point, so
  // all three decode to UTF-8.
  expect_reads({
      {R"(a = "\uD7FF")", "{\"a\":\"\xED\x9F\xBF\"}"},
      {R"(a = "\uE000")", "{\"a\":\"\xEE\x80\x80\"}"},
      {R"(a = "\U0000D7FF")", "{\"a\":\"\xED\x9F\xBF\"}"},
      {R"(a = "\U0000E000")", "{\"a\":\"\xEE\x80\x80\"}"},
      {R"(a = "\U0010FFFF")", "{\"a\":\"\xF4\x8F\xBF\xBF\"}"},
  });
  using F = TomlFault;
  expect_faults({
      {R"(a = "\uD800")", F::InvalidCodePoint, 1, 6},
      {R"(a = "\uDBFF")", F::InvalidCodePoint, 1, 6},
      {R"(a = "\uDC00")", F::InvalidCodePoint, 1, 6},
      {R"(a = "\uDFFF")", F::InvalidCodePoint, 1, 6},
      {R"(a = "x\uDFFFy")", F::InvalidCodePoint, 1, 7},
      {R"(a = "\U0000D800")", F::InvalidCodePoint, 1, 6},
      {R"(a = "\U0000DFFF")", F::InvalidCodePoint, 1, 6},
      {R"(a = "\U00110000")", F::InvalidCodePoint, 1, 6},
      {R"(a = """\uDFFF""")", F::InvalidCodePoint, 1, 8},
      {R"("\uDFFF" = 1)", F::InvalidCodePoint, 1, 2},
  });
}

TEST(TomlRead, DatetimeFaultsNameThePart) {
  // "d = " takes columns 1 to 4 and the date starts at column 5, so the fault offset of 8 for the
  // day lands on column 13.
  auto doc = read_toml("d = 2023-02-29");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().description, "invalid day, expected day between 01 and 28");
  EXPECT_EQ(doc.error().column, 13u);
}

// ---- the error frame ----------------------------------------------------------------

TEST(TomlError, FrameOfARepeatedKey) {
  auto doc = read_toml("a = 1\na = 2\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | a = 2\n"
            "  | ^\n"
            "duplicate key\n");
}

TEST(TomlError, FrameWidensTheGutterAndMarksTheSpan) {
  auto doc = read_toml("\n\n\n\n\n\n\n\n\nkey = falsy # oops\r\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(),
            "TOML parse error at line 10, column 7\n"
            "   |\n"
            "10 | key = falsy # oops\n"
            "   |       ^^^^^\n"
            "invalid value, expected string, number, boolean, date-time, array, inline table\n");
}

TEST(TomlError, ColumnsCountCharactersAndMarkersStayOnTheLine) {
  // A two-byte é and a three-byte €: the x is the 8th character, 10 bytes in.
  auto doc = read_toml("\"é€\" = x");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().column, 8u);
  EXPECT_EQ(doc.error().message().substr(doc.error().message().find("\n  |") + 1),
            "  |\n1 | \"é€\" = x\n  |        ^\ninvalid value, expected string, number, boolean, "
            "date-time, array, inline table\n");

  // A fault at the end of the text still gets one marker.
  auto eof = read_toml("a = [1,");
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message(),
            "TOML parse error at line 1, column 8\n  |\n1 | a = [1,\n  |        ^\n"
            "unclosed array, expected `,`, `]`\n");

  // A leading byte order mark is not part of the first line.
  auto bom = read_toml("\xEF\xBB\xBF" "a = ?");
  ASSERT_FALSE(bom.has_value());
  EXPECT_EQ(bom.error().column, 5u);
  EXPECT_EQ(bom.error().source_line, "a = ?");
}

TEST(TomlError, SourceLineNeverCarriesRawControlsOrInvalidUtf8) {
  // ESC is shown as \x1b and the invalid byte as \xff, so the shown line stays printable and valid
  // UTF-8.
  auto doc = read_toml("a = \"\x1B[2J\xFF\"");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().fault, TomlFault::ControlInString);
  // The marker covers the escape that stands for the one faulty byte.
  EXPECT_EQ(doc.error().message(),
            "TOML parse error at line 1, column 6\n  |\n1 | a = \"\\x1b[2J\\xff\"\n  |      ^^^^\n" +
                toml_fault_text(TomlFault::ControlInString) + "\n");
  auto c1 = read_toml("k = \xC2\x9B" "1");
  ASSERT_FALSE(c1.has_value());
  EXPECT_EQ(c1.error().source_line, "k = \\u{9b}1");
}

// A long line is shown as a window around the fault, never whole, and the
// marker still falls on the faulty character.
TEST(TomlError, LongLinesAreFramedAroundTheFault) {
  struct Case {
    std::size_t before, after;  // bytes of the line before and after the fault
    const char* shown_before;   // how the window starts
    bool cut_after;
  };
  // Each case states whether the window starts at the line's start or after "...", and whether it
  // is cut before the end.
  const Case cases[] = {
      {10, 100'000, "k = \"xxxx", true},
      {100'000, 10, "...xxxxxx", false},
      {100'000, 100'000, "...xxxxxx", true},
      {40, 40, "k = \"xxxx", false},
  };
  for (const Case& c : cases) {
    // An unterminated basic string with a control character in it: the fault is
    // at that character, `before` bytes into the line.
    std::string line = "k = \"" + std::string(c.before - 5, 'x') + "\x07" + std::string(c.after, 'y');
    auto doc = read_toml("a = 1\n" + line + "\nb = 2\n");
    ASSERT_FALSE(doc.has_value());
    const TomlSyntaxError& e = doc.error();
    EXPECT_EQ(e.column, c.before + 1);
    // However long the line, the shown window stays within 140 bytes.
    EXPECT_LE(e.source_line.size(), 140u);
    EXPECT_EQ(e.source_line.substr(0, 9), c.shown_before);
    EXPECT_EQ(e.source_line.ends_with("..."), c.cut_after);
    // marker_column indexes the shown line, where the control appears as the four characters \x07,
    // so the marker is 4 wide.
    EXPECT_EQ(e.source_line.substr(e.marker_column, 6), "\\x07yy");
    EXPECT_EQ(e.marker_width, 4u);
    std::string message = e.message();
    EXPECT_LE(message.size(), 400u);
    std::size_t marker_line = message.find("\n  |", message.find("2 | "));
    // Skipping "\n  |" leaves the gutter's space plus marker_column spaces before the four carets.
    EXPECT_EQ(message.substr(marker_line + 4, e.marker_column + 1 + 4), std::string(e.marker_column + 1, ' ') + "^^^^");
  }
  // A cut never splits a character.
  std::string wide = "k = \"";
  // Each é is two bytes, so a cut at an odd byte offset would split a character.
  for (int i = 0; i < 1000; ++i) wide += "\xC3\xA9";
  wide += "\x07\"";
  auto doc = read_toml(wide);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(is_valid_utf8(doc.error().source_line));
  const std::string& shown = doc.error().source_line;
  // marker_column counts characters, so the characters shown before the escape must equal it.
  EXPECT_EQ(char_count(std::string_view(shown).substr(0, shown.find("\\x07"))), doc.error().marker_column);
}

// ---- nesting -------------------------------------------------------------------------

TEST(TomlNesting, ArraysAndInlineTablesStopAtTheLimit) {
  // The top-level table is level 1, so a value holds at most 127 levels.
  auto nested = [](std::size_t levels, const char* open, const char* close) {
    std::string s = "a = ";
    for (std::size_t i = 0; i < levels; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  struct Case {
    const char* open;
    const char* close;
    std::size_t fits;  // repetitions that still fit; one more does not
  };
  // "[{b=" opens an array and a table, two levels per repetition, so only 63 fit against 127 for
  // the single-level openers.
  for (const Case& c : {Case{"[", "]", 127}, Case{"{b=", "}", 127}, Case{"[{b=", "}]", 63}}) {
    EXPECT_TRUE(read_toml(nested(c.fits, c.open, c.close)).has_value()) << c.open;
    auto deep = read_toml(nested(c.fits + 1, c.open, c.close));
    ASSERT_FALSE(deep.has_value()) << c.open;
    EXPECT_EQ(deep.error().fault, TomlFault::NestingTooDeep);
  }
}

TEST(TomlNesting, AMillionOpenBracketsFailQuickly) {
  // Refusal comes at the 128th bracket: "a = " is four columns, so that bracket is at column 4 +
  // 128, which is 5 + 127.
  std::string s = "a = " + std::string(1'000'000, '[');
  auto doc = read_toml(s);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().fault, TomlFault::NestingTooDeep);
  EXPECT_EQ(doc.error().column, 5u + 127u);
  EXPECT_TRUE(doc.error().message().ends_with("\nnesting deeper than 128 levels of tables and arrays\n"));

  std::string tables = "a = ";
  for (int i = 0; i < 1'000'000; ++i) tables += "{b=";
  // The same limit applies to a million nested inline tables; only the fault is checked.
  EXPECT_EQ(read_toml(tables).error().fault, TomlFault::NestingTooDeep);
}

TEST(TomlNesting, HeadersDottedKeysAndValuesCountTogether) {
  // path(n) builds a key of n parts, such as "a.a.a" for 3.
  auto path = [](std::size_t parts) {
    std::string s = "a";
    for (std::size_t i = 1; i < parts; ++i) s += ".a";
    return s;
  };
  // [a.a...] with 127 parts puts the table at level 128.
  EXPECT_TRUE(read_toml("[" + path(127) + "]\nx = 1").has_value());
  EXPECT_EQ(read_toml("[" + path(128) + "]").error().fault, TomlFault::NestingTooDeep);
  // ...and leaves no room for an array under it.
  EXPECT_EQ(read_toml("[" + path(127) + "]\nx = []").error().fault, TomlFault::NestingTooDeep);
  // An array of tables takes two levels: the array and its element.
  EXPECT_TRUE(read_toml("[[" + path(126) + "]]").has_value());
  EXPECT_EQ(read_toml("[[" + path(127) + "]]").error().fault, TomlFault::NestingTooDeep);
  // A key of a million parts is refused without walking it all.
  EXPECT_EQ(read_toml(path(1'000'000) + " = 1").error().fault, TomlFault::NestingTooDeep);
  EXPECT_EQ(read_toml("[" + path(1'000'000) + "]").error().fault, TomlFault::NestingTooDeep);
  // Dotted keys below a header.
  EXPECT_TRUE(read_toml("[" + path(100) + "]\n" + path(28) + " = 1").has_value());
  EXPECT_EQ(read_toml("[" + path(100) + "]\n" + path(29) + " = 1").error().fault,
            TomlFault::NestingTooDeep);
}

// Calls f() below a quarter of the small thread stack taken by its callers'
// frames (an interpreter's, say): reading must leave them that room.
template <class F>
void below_callers(F&& f) {
  // volatile and touched at both ends so the array is kept and occupies a quarter of the stack
  // before f runs.
  volatile char frames[testing::kSmallThreadStack / 4];
  frames[0] = 0;
  frames[sizeof frames - 1] = 0;
  f();
}

TEST(TomlNesting, DeepestDocumentsReadOnASmallThreadStack) {
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto path = [&](std::size_t parts) { return "a" + repeat(".a", parts - 1); };
  struct Case {
    std::string before;  // the lines and the start of the last line before the nesting
    const char* open;    // one level of the value
    const char* close;
    std::size_t fits;    // levels of the value that still fit; one more does not
    std::size_t mark;    // where in `open` the one more is refused
  };
  // mark is the index in open where the extra level is refused: 0 for a bracket or brace that
  // opens it, 1 when open begins with a bracket and the refusal falls on what follows it.
  const Case cases[] = {
      {"x = ", "[", "]", 127, 0},
      {"x = ", "[0, 'x', ", ", 2]", 127, 0},
      {"x = ", "{b = ", "}", 127, 0},
      {"x = ", "{c = 1, b = ", ", d = 'e'}", 127, 0},
      {"x = ", "[{b = ", "}, 1]", 63, 1},
      {"x = ", "{b.c.d = ", "}", 42, 1},  // three levels each: the table, b and c
      // A header and dotted keys put the value further down.
      {"[" + path(64) + "]\n" + path(32) + " = ", "[", "]", 32, 0},
      {"[[" + path(63) + "]]\nx = ", "[\n", "\n]", 63, 0},
      {"[[t]]\n[[t." + path(61) + "]]\ny = ", "{z = ", "}", 63, 0},
  };
  for (const Case& c : cases) {
    // legal nests fits levels; deep opens one more level at the end of opened, which must be
    // refused.
    const std::string legal = c.before + repeat(c.open, c.fits) + "1" + repeat(c.close, c.fits);
    const std::string opened = c.before + repeat(c.open, c.fits);
    const std::string deep = opened + c.open + "1" + repeat(c.close, c.fits + 1);
    // before may span lines, so the column is counted from the last line break in opened.
    const std::size_t line_start = opened.rfind('\n') == std::string::npos ? 0 : opened.rfind('\n') + 1;
    // For "x = " with 127 brackets, opened has 131 characters on its line and mark is 0, giving
    // column 132.
    const std::size_t column = opened.size() - line_start + c.mark + 1;
    auto read_both = [&] {
      auto doc = read_toml(legal);
      ASSERT_TRUE(doc.has_value()) << c.open << ": " << doc.error().message();
      auto refused = read_toml(deep);
      ASSERT_FALSE(refused.has_value()) << c.open;
      EXPECT_EQ(refused.error().fault, TomlFault::NestingTooDeep) << c.open;
      EXPECT_EQ(refused.error().column, column) << c.open;
    };
    // Both reads run inside below_callers, so they get only what the reserved frames leave of the
    // stack given to run_on_stack.
    testing::run_on_stack(testing::kSmallThreadStack, [&] { below_callers(read_both); });
  }
}

// ---- writing ---------------------------------------------------------------------------

struct WriteCase {
  const char* json;
  const char* compact;
  const char* pretty;  // nullptr: same as compact
};

// Writes each document both ways: false must give the compact text and true the pretty one, or the
// compact text again when pretty is null.
void expect_writes(const std::vector<WriteCase>& cases) {
  for (const WriteCase& c : cases) {
    Value doc = json(c.json);
    EXPECT_EQ(write_toml(doc, false), c.compact) << c.json;
    EXPECT_EQ(write_toml(doc, true), c.pretty ? c.pretty : c.compact) << c.json;
  }
}

TEST(TomlWrite, SectionLayout) {
  // Plain values come before any section, a table holding only tables is written as its deepest
  // header path, such as [a.b], and an empty table still gets its own header.
  expect_writes({
      {R"({"title":"demo","owner":{"name":"x"},"servers":[{"host":"a"},{"host":"b"}],"extra":{}})",
       "title = \"demo\"\n\n[owner]\nname = \"x\"\n\n[[servers]]\nhost = \"a\"\n\n"
       "[[servers]]\nhost = \"b\"\n\n"
       "[extra]\n",
       nullptr},
      {"{}", "", nullptr},
      {R"({"a":{"b":{"c":1}}})", "[a.b]\nc = 1\n", nullptr},
      {R"({"a":{}})", "[a]\n", nullptr},
      {R"({"x":1,"a":{}})", "x = 1\n\n[a]\n", nullptr},
      {R"({"a":[{},{}]})", "[[a]]\n\n[[a]]\n", nullptr},
      {R"({"a":[{"b":{"c":1}}]})", "[[a]]\n\n[a.b]\nc = 1\n", nullptr},
      {R"({"t":{"x":1},"y":2})", "y = 2\n\n[t]\nx = 1\n", nullptr},
      {R"({"a":{"x":1,"b":{"y":2},"z":3}})", "[a]\nx = 1\nz = 3\n\n[a.b]\ny = 2\n", nullptr},
      {R"({"a.b":{"c d":{"":1}}})", "[\"a.b\".\"c d\"]\n\"\" = 1\n", nullptr},
      {R"({"a":[1,{"b":2}]})", "a = [1, { b = 2 }]\n", "a = [\n    1,\n    { b = 2 },\n]\n"},
      {R"({"a":[]})", "a = []\n", nullptr},
      {R"({"a":[1]})", "a = [1]\n", nullptr},
      {R"({"a":[[1,2],[]],"b":{"c":[{},{"d":[3,4]}]}})",
       "a = [[1, 2], []]\n\n[[b.c]]\n\n[[b.c]]\nd = [3, 4]\n",
       "a = [\n    [\n    1,\n    2,\n],\n    [],\n]\n\n[[b.c]]\n\n[[b.c]]\nd = [\n    3,\n    4,\n]\n"},
      {R"({"a":[{},1],"b":{"c":{},"d":{"e":[]}}})",
       "a = [{}, 1]\n\n[b.c]\n\n[b.d]\ne = []\n", "a = [\n    {},\n    1,\n]\n\n[b.c]\n\n[b.d]\ne = []\n"},
  });
}

// Documents kMaxNesting levels deep, as other stages may build them, each
// built from the inside out beside the text it must be written as.
TEST(TomlWrite, ThousandLevelsWriteOnASmallThreadStack) {
  // Wraps a value in a one-key object; pair below makes a two-element array.
  auto object = [](const char* key, Value v) {
    Value o = Value::object();
    o.as_object().insert(key, std::move(v));
    return o;
  };
  auto pair = [](Value first, Value second) {
    Value a = Value::array();
    a.as_array().push_back(std::move(first));
    a.as_array().push_back(std::move(second));
    return a;
  };
  struct Case {
    const char* what;
    Value doc;
    std::string compact;
    std::string pretty;
  };
  std::vector<Case> cases;
  {
    // Tables in tables: one section, its header a path of 999 keys.
    Value v = object("v", Value::from_int(1));
    std::string path = "a";
    // The path starts at one key and gains one each round, so it ends with kMaxNesting - 1 keys,
    // the last of them the wrapper added below.
    for (std::size_t level = 2; level < kMaxNesting; ++level) {
      v = object("a", std::move(v));
      path += ".a";
    }
    const std::string text = "[" + path + "]\nv = 1\n";
    cases.push_back({"tables", object("a", std::move(v)), text, text});
  }
  {
    // Arrays of tables in arrays of tables: a section for each, two levels each.
    const std::size_t pairs = (kMaxNesting - 1) / 2;
    Value v = object("v", Value::from_int(1));
    std::string text = "v = 1\n";
    for (std::size_t k = pairs; k > 0; --k) {
      Value items = Value::array();
      items.as_array().push_back(std::move(v));
      v = object("a", std::move(items));
      std::string path = "a";
      for (std::size_t i = 1; i < k; ++i) path += ".a";
      // Built from the innermost pair outward: pair k gets a k-part header, and a blank line
      // separates each header from the section under it, except under the innermost.
      text = "[[" + path + "]]\n" + (k < pairs ? "\n" : "") + text;
    }
    cases.push_back({"arrays of tables", std::move(v), text, text});
  }
  {
    // Arrays in arrays, written inline, each followed by a sibling.
    Value v = Value::from_int(1);
    std::string compact = "1", pretty = "1";
    for (std::size_t level = 2; level <= kMaxNesting; ++level) {
      v = pair(std::move(v), Value::from_int(0));
      compact = "[" + compact + ", 0]";
      pretty = "[\n    " + pretty + ",\n    0,\n]";
    }
    cases.push_back({"arrays", object("x", std::move(v)), "x = " + compact + "\n", "x = " + pretty + "\n"});
  }
  {
    // Inline tables in arrays, not arrays of tables: a number beside each table.
    Value v = Value::from_int(1);
    std::string compact = "1", pretty = "1";
    // The step is two because each round adds an array and an inline table.
    for (std::size_t level = 3; level <= kMaxNesting; level += 2) {
      v = pair(object("a", std::move(v)), Value::from_int(2));
      compact = "[{ a = " + compact + " }, 2]";
      pretty = "[\n    { a = " + pretty + " },\n    2,\n]";
    }
    cases.push_back({"inline tables", object("x", std::move(v)), "x = " + compact + "\n", "x = " + pretty + "\n"});
  }
  for (const Case& c : cases) {
    testing::run_on_stack(testing::kSmallThreadStack, [&] {
      EXPECT_EQ(write_toml(c.doc, false), c.compact) << c.what;
      EXPECT_EQ(write_toml(c.doc, true), c.pretty) << c.what;
    });
  }
}

TEST(TomlWrite, InlineTablesAreOnlyForObjectsInsideInlineValues) {
  // Only an object directly under a table becomes a section; under an inline
  // array it stays an inline table, nested ones included.
  expect_writes({
      {R"({"a":[1,{"b":{"c":{}}}]})",
       "a = [1, { b = { c = {} } }]\n", "a = [\n    1,\n    { b = { c = {} } },\n]\n"},
  });
}

TEST(TomlWrite, KeyEncoding) {
  // Keys are bare when they can be; otherwise double-quoted, single-quoted when they hold a double
  // quote or backslash but no single quote, and escaped when they hold both kinds of quote.
  expect_writes({
      {R"({"1":1,"true":2,"a-b_C":3})", "1 = 1\ntrue = 2\na-b_C = 3\n", nullptr},
      {R"({"a.b":1,"it's":2,"é":3,"":4,"a b":5})",
       "\"a.b\" = 1\n\"it's\" = 2\n\"é\" = 3\n\"\" = 4\n\"a b\" = 5\n", nullptr},
      {R"({"say \"hi\"":1,"C:\\x":2})", "'say \"hi\"' = 1\n'C:\\x' = 2\n", nullptr},
      {R"({"it's \"x\"":1})", "\"it's \\\"x\\\"\" = 1\n", nullptr},
      {R"({"a\tb":1,"a\nb":2,"\u007f":3,"\"\u0001":4})",
       "\"a\\tb\" = 1\n\"a\\nb\" = 2\n\"\\u007F\" = 3\n\"\\\"\\u0001\" = 4\n", nullptr},
  });
}

TEST(TomlWrite, StringForms) {
  // The cases show the choice of form: a plain basic string, a multi-line form for line feeds, a
  // literal form when backslashes or double quotes would otherwise need escaping, and escapes when
  // no form holds the text verbatim.
  expect_writes({
      {R"({"k":"plain é"})", "k = \"plain é\"\n", nullptr},
      {R"({"k":"line1\nline2"})", "k = \"\"\"\nline1\nline2\"\"\"\n", nullptr},
      {R"({"k":"C:\\dir"})", "k = 'C:\\dir'\n", nullptr},
      {R"({"k":"it's \"x\""})", "k = \"\"\"it's \"x\"\"\"\"\n", nullptr},
      {R"({"k":"a\rb"})", "k = \"a\\rb\"\n", nullptr},
      {R"({"k":"tab\there"})", "k = \"tab\\there\"\n", nullptr},
      {R"({"k":"say \"hi\""})", "k = 'say \"hi\"'\n", nullptr},
      // backslash and line feed: multi-line literal
      {R"({"k":"a\\b\nc"})", "k = '''\na\\b\nc'''\n", nullptr},
      // three double quotes and a quote: multi-line literal; three of each: escapes
      {R"({"k":"\"\"\" it's"})", "k = '''\"\"\" it's'''\n", nullptr},
      {R"({"k":"\"\"\"\"''''"})", "k = \"\\\"\\\"\\\"\\\"''''\"\n", nullptr},
      {R"({"k":"\"\"\"\"\"\n'''"})", "k = \"\"\"\n\"\"\\\"\"\"\n'''\"\"\"\n", nullptr},
      // controls force escapes; with a line feed, in the multi-line form
      {R"({"k":"a\u0001b"})", "k = \"a\\u0001b\"\n", nullptr},
      {R"({"k":"esc\u001b\u007f\b\f"})", "k = \"esc\\u001B\\u007F\\b\\f\"\n", nullptr},
      {R"({"k":"a\u0001\n\\\t\r"})", "k = \"\"\"\na\\u0001\n\\\\\\t\\r\"\"\"\n", nullptr},
  });
}

TEST(TomlWrite, NumbersAndDatetimes) {
  expect_writes({
      {R"({"a":1,"b":-42,"c":-9223372036854775808,"d":true,"e":false})",
       "a = 1\nb = -42\nc = -9223372036854775808\nd = true\ne = false\n", nullptr},
      {R"({"a":1.0,"b":-0.0,"c":1e16,"d":0.1,"e":1e-7,"f":1234.5,"g":-2.5e-3})",
       "a = 1.0\nb = -0.0\nc = 10000000000000000.0\nd = 0.1\ne = 0.0000001\nf = 1234.5\ng = -0.0025\n",
       nullptr},
  });
  // NaN and the infinities have no JSON text, so these values are built directly; the sign of the
  // negative NaN is not written.
  Object o;
  o.append_new(Str("nan"), Value::from_float(-std::nan("")));
  o.append_new(Str("inf"), Value::from_float(HUGE_VAL));
  o.append_new(Str("ninf"), Value::from_float(-HUGE_VAL));
  o.append_new(Str("e300"), Value::from_float(1e300));
  o.append_new(Str("max"), Value::from_float(1.7976931348623157e308));
  o.append_new(Str("min"), Value::from_float(5e-324));
  o.append_new(Str("dt"), Value::datetime("1979-05-27 07:32:00.500z"));
  o.append_new(Str("t"), Value::datetime("07:32"));
  o.append_new(Str("off"), Value::datetime("1979-05-27T07:32:00-00:00"));
  // Floats are written in full positional notation, never with an exponent, so 1e300 becomes a 1,
  // 300 zeros and ".0".
  std::string e300 = "1" + std::string(300, '0') + ".0";
  std::string max = "17976931348623157" + std::string(292, '0') + ".0";
  std::string min = "0." + std::string(323, '0') + "5";
  EXPECT_EQ(write_toml(Value::object(std::move(o)), false),
            "nan = nan\ninf = inf\nninf = -inf\ne300 = " + e300 + "\nmax = " + max + "\nmin = " + min +
                "\ndt = 1979-05-27T07:32:00.5Z\nt = 07:32\noff = 1979-05-27T07:32:00+00:00\n");
}

TEST(TomlWrite, AppendsToTheCallersBuffer) {
  std::string out = "# head\n";
  write_toml(out, json(R"({"a":[1,2]})"), true);
  EXPECT_EQ(out, "# head\na = [\n    1,\n    2,\n]\n");
}

#ifdef NDEBUG
// Runs only when NDEBUG is defined: a top-level array gives no output, and a date-time that does
// not scan leaves its value empty.
TEST(TomlWrite, InternalFaultsDoNotCrash) {
  EXPECT_EQ(write_toml(Value::array(), false), "");
  Object o;
  o.append_new(Str("d"), Value::datetime("not a date"));
  EXPECT_EQ(write_toml(Value::object(std::move(o)), false), "d = ");
}
#endif

// The checked writer refuses what TOML cannot hold wherever it sits: in a body,
// an inline array or table, a sub-table or an array of tables.
TEST(TomlWrite, CheckedWriterStopsAtValuesWithoutATomlForm) {
  // Each holds a value TOML cannot write, null or an integer above the signed 64-bit range, at a
  // different depth and position.
  const char* unfit[] = {
      R"({"a": null})",
      R"({"a": 1, "t": {"b": [1, [2, null]]}})",
      R"({"a": {"b": {"c": {"x": null}}}})",
      R"({"aot": [{"x": 1}, {"y": 18446744073709551615}]})",
      R"({"a": [{"x": 1}, 2, {"y": {"z": null}}]})",
  };
  for (const char* text : unfit) {
    std::string out;
    EXPECT_FALSE(write_toml_checked(out, json(text), true)) << text;
  }
  // A bad date-time inside an array inside a sub-table must also stop the checked writer.
  Array dates;
  dates.push_back(Value::datetime("1979-05-27"));
  dates.push_back(Value::datetime("1979-13-27"));
  Object bad;
  bad.append_new(Str("t"), Value::object());
  bad.find("t")->as_object().append_new(Str("d"), Value::array(std::move(dates)));
  std::string out;
  EXPECT_FALSE(write_toml_checked(out, Value::object(std::move(bad)), false));

  Value fit = json(R"({"a": 1, "t": {"u": [1, {"k": "v"}]}, "aot": [{"x": 1}, {"y": 2}]})");
  out.clear();
  EXPECT_TRUE(write_toml_checked(out, fit, true));
  // When the document fits, the checked writer's output equals the plain writer's.
  EXPECT_EQ(out, write_toml(fit, true));
}

// Every string quoting form, and strings built to sit on the boundaries between
// them, survive a round trip as values and as keys.
TEST(TomlWrite, TrickyStringsRoundTrip) {
  const std::vector<std::string> texts = {
      "", " ", "'", "''", "'''", "''''", "\"", "\"\"", "\"\"\"", "\"\"\"\"\"\"\"", "\\", "\\\\'", "a\nb",
      "\n", "\n\n", "\nstarts", "ends\n", "\r\n", "\r", "x\"\n", "x\"\"\n", "x'\n", "x''\n", "'\n'''",
      "\"\n\"\"\"", "\\\n'''", "\\\n\"\"\"", "\t\n\t", std::string("nul\0x", 5), "\x7F", "\x1B[31m",
      "é\n\"", "\"'\\\n", "a\\\n  b", "\"\"\"\\\n\x01", "trailing backslash \\", "'''\"\"\"\n",
  };
  for (const std::string& text : texts) {
    Object o;
    o.append_new(Str("v"), Value::string(text));
    // The same text serves as a value under "v" and as a key, so both the value and the key
    // quoting are read back.
    o.append_new(Str(text), Value::string(text));
    Value doc = Value::object(std::move(o));
    for (bool pretty : {false, true}) {
      std::string written = write_toml(doc, pretty);
      auto back = read_toml(written);
      ASSERT_TRUE(back.has_value()) << show(doc) << "\n" << written << back.error().message();
      EXPECT_TRUE(*back == doc) << show(doc) << "\n" << written;
    }
  }
}

// Strings and keys are checked sixteen bytes at a time: each byte that changes
// the quoting, or only looks as if it might, is met at each position of texts
// around that width (and the inline limit of 14), which must read back the same.
// Texts of verbatim bytes only are written as they are between double quotes.
TEST(TomlWrite, StringsAtEveryPositionAndLength) {
  for (const std::string special : {"\"", "\\", "\n", "\t", "\x01", "\x7f", "'", "\xc3\xa9", "-"}) {
    // Texts with one of these three bytes need neither escapes nor another quoting form.
    const bool verbatim = special == "'" || special == "\xc3\xa9" || special == "-";
    for (std::size_t len = 1; len <= 40; ++len) {
      for (std::size_t pos = 0; pos < len; ++pos) {
        const std::string text = std::string(pos, 'a') + special + std::string(len - pos - 1, 'b');
        Object o;
        o.append_new(Str(text), Value::string(text));
        Value doc = Value::object(std::move(o));
        const std::string written = write_toml(doc, false);
        if (verbatim) {
          EXPECT_EQ(written.substr(written.find(" = ")), " = \"" + text + "\"\n") << written;
        }
        auto back = read_toml(written);
        ASSERT_TRUE(back.has_value()) << written << back.error().message();
        EXPECT_TRUE(*back == doc) << written;
      }
    }
  }
}

// The loader reads inside a document arena, where frees are no-ops and the
// reader's own scratch must not outlive the call.
TEST(TomlRead, SameDocumentInsideADocumentArena) {
  const std::string text =
      "title = 'x'\n[a.b]\nc = [1, [2, {d = 3}]]\n[[e]]\nf.g = 1979-05-27\n[[e]]\nh = \"\"\"\nq\\tr\"\"\"\n";
  auto outside = read_toml(text);
  ASSERT_TRUE(outside.has_value());
  std::string written = write_toml(*outside, true);
  // While the arena is in scope, a second read of the same text must be written exactly as the
  // first.
  DocumentArena arena;
  auto inside = read_toml(text);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(write_toml(*inside, true), written);
  // A repeated [a.b] header is still refused while the arena is in scope.
  EXPECT_FALSE(read_toml(text + "[a.b]\n").has_value());
}

TEST(TomlWrite, ReadBackOrderIsTheWritersOrder) {
  // The writer puts t's scalars before its sections, so the read-back document is compared with
  // the original in writer order, and writing it again must give the same text.
  Value doc = json(R"({"t":{"x":1,"s":{"y":[{"z":1}]},"w":2},"a":[{"q":{}}],"k":3})");
  std::string written = write_toml(doc, false);
  auto back = read_toml(written);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == toml_test::in_writer_order(doc)) << show(*back);
  EXPECT_EQ(write_toml(*back, false), written);
}

}  // namespace
}  // namespace velm
