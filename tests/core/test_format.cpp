// The `format` checks: a table per family of formats, Punycode both ways, and,
// with VELM_JSON_SCHEMA_TEST_DIR, the schema test suite's format cases.
#include "core/schema/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/schema/idna.hpp"
#include "suite_support.hpp"

namespace velm::schema {
namespace {

// One table row: the format's name, the text, and whether check_format must answer Valid or else
// Invalid. An Unknown answer fails either way, so a misspelt format name in a row cannot pass
// unnoticed.
struct FormatCase {
  const char* format;
  const char* text;
  bool valid;
};

// Checks every row with EXPECT_EQ rather than an assertion, so one wrong answer does not hide the
// rows after it. The message quotes the format and the text, since a table holds many rows of the
// same format.
void check_all(std::initializer_list<FormatCase> cases) {
  for (const FormatCase& c : cases) {
    FormatCheck got = check_format(c.format, c.text);
    EXPECT_EQ(got, c.valid ? FormatCheck::Valid : FormatCheck::Invalid) << c.format << ": \"" << c.text << "\"";
  }
}

// Leap days follow the Gregorian rule: 1900 is not a leap year, 2000 is. A leap second is taken
// only where the time, moved to UTC, reads 23:59:60. So 18:59:60-05:00 plus five hours gives
// 23:59:60, and 00:29:60+00:30 minus half an hour does too. But 23:59:60+01:00 is 22:59:60 UTC and
// is refused. Durations keep their units in order, take weeks only alone, need a unit after T and
// refuse fractions.
TEST(Format, DatesAndTimes) {
  check_all({
      {"date-time", "2024-02-29T12:00:00Z", true},
      {"date-time", "2023-02-29T12:00:00Z", false},
      {"date-time", "1900-02-29T00:00:00Z", false},
      {"date-time", "2000-02-29T00:00:00Z", true},
      {"date-time", "2024-01-01t10:00:00.5+05:30", true},
      {"date-time", "2024-01-01 10:00:00Z", false},
      {"date-time", "2024-01-01T10:00:00", false},
      {"date-time", "2024-01-01T10:00:00.Z", false},
      {"date-time", "2024-01-01T10:00:00Zjunk", false},
      // A leap second only where UTC reads 23:59:60.
      {"date-time", "2016-12-31T23:59:60Z", true},
      {"date-time", "2016-12-31T18:59:60-05:00", true},
      {"date-time", "2017-01-01T00:29:60+00:30", true},
      {"date-time", "2016-12-31T23:59:60+01:00", false},
      {"date", "2024-12-31", true},
      {"date", "2024-11-31", false},
      {"date", "2024-00-10", false},
      {"date", "2024-1-10", false},
      {"date", "24-01-10", false},
      {"time", "00:00:00Z", true},
      {"time", "23:59:59.999999999-23:59", true},
      {"time", "12:00:00+24:00", false},
      {"time", "12:60:00Z", false},
      {"time", "12:00Z", false},
      {"duration", "P1Y2M3DT4H5M6S", true},
      {"duration", "P1Y3D", true},
      {"duration", "PT0.5S", false},
      {"duration", "P3W", true},
      {"duration", "P3WT1H", false},
      {"duration", "PT1H2S", true},
      {"duration", "PT2S1H", false},
      {"duration", "P1DT", false},
      {"duration", "P", false},
      {"duration", "", false},
  });
}

// IPv4 refuses leading zeros, empty octets and octets above 255. In IPv6 an embedded IPv4 address
// stands for two groups: six groups plus one is eight and valid, while seven plus one is nine.
// Host names refuse a trailing dot. An xn-- label, with its prefix in either case, must decode as
// Punycode to something beyond ASCII. A non-ASCII local part is refused by email and accepted by
// idn-email.
TEST(Format, Addresses) {
  check_all({
      {"ipv4", "0.0.0.0", true},
      {"ipv4", "255.255.255.255", true},
      {"ipv4", "1.2.3", false},
      {"ipv4", "1.2.3.04", false},
      {"ipv4", "1.2.3.4.", false},
      {"ipv4", "1..3.4", false},
      {"ipv4", "1.2.3.1000", false},
      {"ipv6", "::", true},
      {"ipv6", "1::", true},
      {"ipv6", "::ffff:1.2.3.4", true},
      {"ipv6", "1:2:3:4:5:6:7::", true},
      {"ipv6", "1:2:3:4:5:6:7:8:9", false},
      {"ipv6", "1:2:3:4:5:6:7::8", false},
      {"ipv6", "1:2:3:4:5:6:1.2.3.4", true},
      {"ipv6", "1:2:3:4:5:6:7:1.2.3.4", false},
      {"ipv6", "::1.2.3.4:1", false},
      {"ipv6", "1:::2", false},
      {"ipv6", "12345::", false},
      {"ipv6", "", false},
      {"hostname", "example.com", true},
      {"hostname", "EXAMPLE.com", true},
      {"hostname", "a.b-c.d", true},
      {"hostname", "example.com.", false},
      {"hostname", "a..b", false},
      {"hostname", "xn--bcher-kva.example", true},
      {"hostname", "xn--bcher-kva!.example", false},
      {"hostname", "xn--X.example", false},
      {"hostname", "xn--abc.example", false},  // decodes to ASCII only
      {"hostname", "XN--BCHER-KVA.example", true},
      {"hostname", "ab--cd.example", true},
      {"idn-hostname", "b\xC3\xBC" "cher.example", true},
      {"idn-hostname", "B\xC3\x9C" "CHER.example", false},  // upper case is not in U-labels
      {"idn-hostname", "xn--bcher-kva.example", true},
      {"idn-hostname", "a\xE3\x80\x82" "b", true},
      {"idn-hostname", "a..b", false},
      {"idn-hostname", "ab--c", false},
      {"email", "a.b+c@example.com", true},
      {"email", "\"a b\\\"c\"@example.com", true},
      {"email", "\"unterminated@example.com", false},
      {"email", "a@b@example.com", false},
      {"email", "@example.com", false},
      {"email", "a@", false},
      {"email", "a@[IPv6:1::2]", true},
      {"email", "a@[300.1.1.1]", false},
      {"email", "\xC3\xA9@example.com", false},
      {"idn-email", "\xC3\xA9@\xC3\xA9.example", true},
      {"idn-email", "a@b_c", false},
  });
}

// A uri needs a scheme that starts with a letter, while a uri-reference may be relative or empty.
// Every percent sign needs two hex digits after it. A template prefix of 0 or of 10000 is refused.
// A ~ in a JSON pointer must be followed by 0 or 1. The regex check is about form only: a
// backreference must name a group that exists, and a count's lower bound may not exceed its upper
// one.
TEST(Format, UrisPointersAndTheRest) {
  check_all({
      {"uri", "https://user:pw@example.com:8080/a/b?q=1&r=%20#frag", true},
      {"uri", "urn:isbn:0451450523", true},
      {"uri", "http://[::1]:80/", true},
      {"uri", "http://[v1.fe]/", true},
      {"uri", "http://[::1/", false},
      {"uri", "http://example.com:8o/", false},
      {"uri", "http://example.com/a b", false},
      {"uri", "http://example.com/%2", false},
      {"uri", "http://example.com/%zz", false},
      {"uri", "http://ex\xC3\xA4mple.com/", false},
      {"uri", "1http://example.com", false},
      {"uri", "relative/path", false},
      {"uri-reference", "relative/path?x#y", true},
      {"uri-reference", "", true},
      {"uri-reference", "a:b", true},
      {"uri-reference", "./a:b", true},
      {"uri-reference", "#a#b", false},
      {"iri", "http://ex\xC3\xA4mple.com/\xE2\x82\xAC", true},
      {"iri", "http://example.com/\xFF", false},
      {"iri-reference", "/\xC3\xA4", true},
      {"uri-template", "/users/{id}{?fields*,limit:10}", true},
      {"uri-template", "{+path}/x{#frag}", true},
      {"uri-template", "{a.b}", true},
      {"uri-template", "{a..b}", false},
      {"uri-template", "{}", false},
      {"uri-template", "{a:0}", false},
      {"uri-template", "{a:10000}", false},
      {"uri-template", "a}b", false},
      {"uri-template", "a b", false},
      {"uuid", "123e4567-e89b-12d3-a456-426614174000", true},
      {"uuid", "123e4567e89b12d3a456426614174000", false},
      {"uuid", "123e4567-e89b-12d3-a456-42661417400g", false},
      {"json-pointer", "", true},
      {"json-pointer", "/a~0b/~1", true},
      {"json-pointer", "a", false},
      {"json-pointer", "/~", false},
      {"relative-json-pointer", "0", true},
      {"relative-json-pointer", "3#", true},
      {"relative-json-pointer", "10/a", true},
      {"relative-json-pointer", "#", false},
      {"relative-json-pointer", "1#/a", false},
      {"regex", "^[a-z]+(?=\\d)$", true},
      {"regex", "(", false},
      {"regex", "\\p{Klingon}", false},
      // Well formed though beyond the matcher: backreferences, large counts.
      {"regex", "(a)\\1", true},
      {"regex", "\\k<n>(?<n>a)", true},
      {"regex", "a{20000}", true},
      {"regex", "((a{100}){100}){100}", true},
      {"regex", "(a)\\2", false},
      {"regex", "\\k<m>(?<n>a)", false},
      {"regex", "a{3,2}", false},
      {"regex", "a{20001,20000}", false},
  });
}

// Labels built so that a check per character would scan the whole label.
TEST(Format, LongHostNamesAreRefusedInOnePass) {
  // Each label repeats one character 200000 times. Only the verdict is asserted, so a check that
  // rescanned the label for each character would show up as a test that runs far too long, not as
  // a failure.
  std::string dots;
  for (int i = 0; i < 200000; ++i) dots += "\xE3\x83\xBB";  // KATAKANA MIDDLE DOT
  std::string digits;
  for (int i = 0; i < 200000; ++i) digits += "\xD9\xA0";  // ARABIC-INDIC DIGIT ZERO
  EXPECT_EQ(check_format("idn-hostname", dots), FormatCheck::Invalid);
  EXPECT_EQ(check_format("idn-hostname", digits), FormatCheck::Invalid);
  // The same label as the domain of an address must make idn-email refuse the whole address.
  EXPECT_EQ(check_format("idn-email", "a@" + dots), FormatCheck::Invalid);
}

// Names are matched exactly, case included, so Date-Time is not date-time, and an empty name is
// Unknown as well.
TEST(Format, OtherFormatsAreUnknown) {
  EXPECT_EQ(check_format("color", "red"), FormatCheck::Unknown);
  EXPECT_EQ(check_format("Date-Time", "x"), FormatCheck::Unknown);
  EXPECT_EQ(check_format("", ""), FormatCheck::Unknown);
}

// RFC 3492's sample strings, both ways.
TEST(Format, PunycodeBothWays) {
  struct Sample {
    std::u32string text;
    const char* encoded;
  };
  const Sample samples[] = {
      {U"b\u00FCcher", "bcher-kva"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
      {U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
  };
  // Each sample's code points are copied into a vector of 32-bit values so they compare directly
  // with what punycode_decode returns.
  for (const Sample& s : samples) {
    std::vector<std::uint32_t> cps(s.text.begin(), s.text.end());
    auto decoded = idna::punycode_decode(s.encoded);
    ASSERT_TRUE(decoded.has_value()) << s.encoded;
    EXPECT_EQ(*decoded, cps) << s.encoded;
  }
  // Encoding is checked on one sample only, the reverse of the first decode.
  std::vector<std::uint32_t> buecher = {'b', 0xFC, 'c', 'h', 'e', 'r'};
  EXPECT_EQ(idna::punycode_encode(buecher), "bcher-kva");
  // The digits' case means nothing; the basic characters keep theirs.
  auto upper = idna::punycode_decode("BCHER-KVA");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, (std::vector<std::uint32_t>{'B', 0xFC, 'C', 'H', 'E', 'R'}));
  // Twenty nines decode to a number far past any code point, and decoding must report failure
  // rather than return a value.
  EXPECT_FALSE(idna::punycode_decode("99999999999999999999").has_value());
  // Everything after the last hyphen must be Punycode digits, and ! is none.
  EXPECT_FALSE(idna::punycode_decode("a-!").has_value());
  EXPECT_FALSE(idna::punycode_decode("a-b").has_value());  // ends inside a number
}

// ---- the schema test suite ----

// The suite's folder with a slash at the end, or an empty text when none is given.
const std::string& suite_dir() {
  // Initialised once, on the first call, and kept for the rest of the run; later calls only return
  // it.
  static const std::string dir = test::suite_dir_from("VELM_JSON_SCHEMA_TEST_DIR");
  return dir;
}

using test::read_bytes;

TEST(FormatSuite, FormatCases) {
  if (suite_dir().empty()) GTEST_SKIP() << "VELM_JSON_SCHEMA_TEST_DIR is not set: the schema test suite's cases are skipped";
  // Each of the three drafts keeps its format cases in an optional/format folder under tests.
  for (const char* draft : {"draft7", "draft2019-09", "draft2020-12"}) {
    std::string folder = suite_dir() + "tests/" + draft + "/optional/format/";
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      files.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to print the tallies in the same
    // order on every run.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      auto doc = read_json(read_bytes(folder + file));
      ASSERT_TRUE(doc.has_value()) << file;
      int passed = 0, total = 0;
      // Each file is an array of groups, each with a schema naming the format and a list of tests.
      // The lookups assume that every member the suite's layout gives is present.
      for (const Value& group : doc->as_array()) {
        const Value& schema = *group.as_object().find("schema");
        std::string_view format = schema.as_object().find("format")->as_text();
        for (const Value& test : group.as_object().find("tests")->as_array()) {
          const Value& data = *test.as_object().find("data");
          bool expected = test.as_object().find("valid")->as_bool();
          // Data that is not a string is never checked and counts as valid. An Unknown answer
          // counts as valid too, so a case expecting invalid for a format that check_format does
          // not know is counted as a failure.
          bool actual = !data.is_string() || check_format(format, data.as_text()) != FormatCheck::Invalid;
          std::string_view description = test.as_object().find("description")->as_text();
          ++total;
          // Mismatches are added as failures without stopping, so every file's tally still gets
          // printed.
          if (actual == expected) {
            ++passed;
          } else {
            ADD_FAILURE() << draft << "/" << file << ": " << description << ": expected "
                          << (expected ? "valid" : "invalid");
          }
        }
      }
      // One line per file on standard output, in the style of the test runner's own lines, giving
      // the cases that matched out of all of them.
      std::cout << "[ suite    ] " << draft << "/optional/format/" << file << ": " << passed << "/" << total << "\n";
    }
  }
}

}  // namespace
}  // namespace velm::schema
