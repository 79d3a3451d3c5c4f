// The toml-test suite's TOML 1.1.0 decoder cases, run as data: every valid document
// decodes to its expected value and survives a write/read round trip; every invalid
// one is refused. The suite is not part of this repository: VELM_TOML_TEST_DIR names
// a checkout of it, and without one these tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/json.hpp"
#include "core/toml.hpp"
#include "test_toml_support.hpp"
#include "suite_support.hpp"

namespace velm {
namespace {

// The suite's folder with a slash at the end, or an empty text when none is given.
const std::string& suite_dir() {
  static const std::string dir = test::suite_dir_from("VELM_TOML_TEST_DIR");
  return dir;
}

using test::read_bytes;

// The case list as the suite publishes it, one path per line.
std::vector<std::string> cases(std::string_view kind) {
  std::vector<std::string> out;
  if (suite_dir().empty()) return out;
  std::istringstream index(read_bytes(suite_dir() + "files-toml-1.1.0"));
  for (std::string line; std::getline(index, line);) {
    if (line.starts_with(kind) && line.ends_with(".toml")) out.push_back(line.substr(0, line.size() - 5));
  }
  return out;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// ---- expected documents ----

// A date-time in either spelling, reduced to what both must agree on.
struct Instant {
  DatetimeParts::Kind kind;
  int year, month, day, hour, minute, second;
  std::uint32_t nanosecond;
  bool utc;
  int offset;
  bool operator==(const Instant&) const = default;
};

std::optional<Instant> instant(std::string_view text) {
  DatetimeParts p;
  DatetimeFault fault;
  if (scan_datetime(text, p, fault) != text.size() || text.empty()) return std::nullopt;
  return Instant{p.kind,   p.year,   p.month,      p.day, p.hour,
                 p.minute, p.second, p.nanosecond, p.utc, p.offset_minutes};
}

// Compares a decoded document with the suite's tagged JSON; returns the first
// difference, or an empty text.
std::string compare(const Value& actual, const Value& expected, const std::string& where) {
  if (expected.is_object()) {
    const Object& obj = expected.as_object();
    const Value* type = obj.find("type");
    const Value* value = obj.find("value");
    if (obj.size() == 2 && type != nullptr && value != nullptr && type->is_string() && value->is_string()) {
      std::string_view t = type->as_text();
      std::string_view v = value->as_text();
      if (t == "string") {
        if (actual.is_string() && actual.as_text() == v) return {};
      } else if (t == "integer") {
        std::int64_t i = 0;
        std::from_chars(v.data(), v.data() + v.size(), i);
        if (actual == Value::from_int(i)) return {};
      } else if (t == "float") {
        double f = 0;
        std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
        if (digits == "inf" || digits == "-inf") {
          f = digits[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        } else if (digits == "nan" || digits == "-nan") {
          f = std::nan("");
        } else {
          std::from_chars(digits.data(), digits.data() + digits.size(), f);
        }
        if (actual == Value::from_float(f)) return {};
      } else if (t == "bool") {
        if (actual == Value(v == "true")) return {};
      } else {
        auto want = instant(v);
        auto got = actual.is_datetime() ? instant(actual.as_text()) : std::nullopt;
        using K = DatetimeParts::Kind;
        K kind = t == "datetime" ? K::OffsetDateTime
                 : t == "datetime-local" ? K::LocalDateTime
                 : t == "date-local" ? K::LocalDate
                                     : K::LocalTime;
        // The stored text must already be canonical.
        bool canonical = got && canonical_datetime(actual.as_text()) == std::string(actual.as_text());
        if (want && got && canonical && *want == *got && got->kind == kind) return {};
      }
      return where + ": expected " + std::string(t) + " " + std::string(v) + ", got " +
             write_json(actual, false);
    }
    if (!actual.is_object()) return where + ": expected a table";
    const Object& got = actual.as_object();
    if (got.size() != obj.size()) return where + ": key count differs";
    for (std::size_t i = 0; i < obj.size(); ++i) {
      // The suite's JSON does not keep TOML order, so look keys up.
      const Entry& e = obj.entries()[i];
      const Value* a = got.find(e.key.view());
      if (a == nullptr) return where + ": missing key " + std::string(e.key.view());
      std::string diff = compare(*a, e.value, where + "." + std::string(e.key.view()));
      if (!diff.empty()) return diff;
    }
    return {};
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.as_array().size() != expected.as_array().size()) {
      return where + ": array differs";
    }
    for (std::size_t i = 0; i < expected.as_array().size(); ++i) {
      std::string at = where + "[" + std::to_string(i) + "]";
      std::string diff = compare(actual.as_array()[i], expected.as_array()[i], at);
      if (!diff.empty()) return diff;
    }
    return {};
  }
  return where + ": unexpected JSON in the expected document";
}

// ---- valid ----

class TomlValidCase : public testing::TestWithParam<std::string> {};

TEST_P(TomlValidCase, DecodesToExpected) {
  std::string text = read_bytes(suite_dir() + GetParam() + ".toml");
  auto doc = read_toml(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  auto expected = read_json(read_bytes(suite_dir() + GetParam() + ".json"));
  ASSERT_TRUE(expected.has_value()) << expected.error().message();
  EXPECT_EQ(compare(*doc, *expected, "(top)"), "");
}

TEST_P(TomlValidCase, RoundTripsInBothLayouts) {
  auto doc = read_toml(read_bytes(suite_dir() + GetParam() + ".toml"));
  ASSERT_TRUE(doc.has_value());
  Value reordered = toml_test::in_writer_order(*doc);
  for (bool pretty : {false, true}) {
    std::string written = write_toml(*doc, pretty);
    auto again = read_toml(written);
    ASSERT_TRUE(again.has_value()) << "pretty=" << pretty << "\n" << written << again.error().message();
    EXPECT_TRUE(*again == reordered) << "pretty=" << pretty << "\n" << written;
    EXPECT_EQ(write_toml(*again, pretty), written) << "pretty=" << pretty;
  }
}

// Without the suite there are no cases: the one skipped test below says so.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TomlValidCase);
INSTANTIATE_TEST_SUITE_P(Suite, TomlValidCase, testing::ValuesIn(cases("valid/")), test_name);

// ---- invalid ----

class TomlInvalidCase : public testing::TestWithParam<std::string> {};

TEST_P(TomlInvalidCase, IsRefusedWithAFramedError) {
  std::string text = read_bytes(suite_dir() + GetParam() + ".toml");
  auto doc = read_toml(text);
  ASSERT_FALSE(doc.has_value()) << write_json(*doc, true);
  std::string message = doc.error().message();
  EXPECT_TRUE(message.starts_with("TOML parse error at line ")) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 5) << message;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TomlInvalidCase);
INSTANTIATE_TEST_SUITE_P(Suite, TomlInvalidCase, testing::ValuesIn(cases("invalid/")), test_name);

TEST(TomlConformance, CaseListIsComplete) {
  if (suite_dir().empty()) {
    GTEST_SKIP() << "toml-test suite not found: clone https://github.com/toml-lang/toml-test at its tag for "
                    "TOML 1.1.0 and set VELM_TOML_TEST_DIR to its tests/ folder (the one holding files-toml-1.1.0)";
  }
  EXPECT_EQ(cases("valid/").size(), 220u);
  EXPECT_EQ(cases("invalid/").size(), 492u);
}

}  // namespace
}  // namespace velm
