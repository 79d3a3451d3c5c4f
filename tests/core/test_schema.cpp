// Schema checks beyond the conformance suite: the report's texts and order, references to files,
// refused schemas, values compared as JSON, and inputs built to exhaust stacks, time or memory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/platform/platform.hpp"
#include "core/schema/schema.hpp"
#include "core/toml.hpp"
#include "small_stack.hpp"

namespace velm::schema {
namespace {

// Parses JSON for a test. On a parse failure it records a test failure and returns an empty Value,
// so the test goes on and reports every bad input.
Value json(std::string_view text) {
  auto v = read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// Every compiled schema is named "schema.json", which is why expected locations read
// "schema.json#/...". On failure, the expectation prints the compile error's message.
Validator compile(std::string_view schema, const Options& options = {}) {
  auto v = Validator::from_value(json(schema), "schema.json", "", options);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
  return std::move(*v);
}

// Returns an empty Report when validation itself fails, after recording the failure, so callers
// can still compare fields.
Report report_of(std::string_view schema, std::string_view doc, const Options& options = {}) {
  auto r = compile(schema, options).validate(json(doc));
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : Report{};
}

struct Expected {
  std::string path, location, message;
};

void expect_report(const Report& report, const std::vector<Expected>& expected) {
  // The count is asserted first so that the indexed loop below stays in range. Streaming `i` tells
  // which violation differs.
  ASSERT_EQ(report.violations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(display_path(report.violations[i].path), expected[i].path) << i;
    EXPECT_EQ(report.violations[i].schema_location, expected[i].location) << i;
    EXPECT_EQ(report.violations[i].message, expected[i].message) << i;
  }
}

// The root's missing `required` comes first, then the `server` members in the order the document
// lists them. Paths are dotted from the root, and the root itself displays as "".
TEST(Schema, ViolationsSayWhatWasExpectedAndWhereInDocumentOrder) {
  const char* schema = R"({
    "type": "object", "required": ["host"],
    "properties": {"server": {"type": "object", "additionalProperties": false,
                              "properties": {"port": {"type": "integer", "maximum": 65535},
                                             "workers": {"type": "integer"}}}}})";
  // "prot" is an unknown property close to "port", so its message carries a suggestion. "port"
  // breaks `maximum`, and "workers" has the wrong type.
  auto report = report_of(schema, R"({"server": {"prot": 1, "port": 70000, "workers": "fifty"}})");
  expect_report(report, {
      {"", "schema.json#/required", R"(missing required property "host")"},
      {"server.prot", "schema.json#/properties/server/additionalProperties",
       R"(unknown property "prot" (did you mean "port"?))"},
      {"server.port", "schema.json#/properties/server/properties/port/maximum",
       "70000 is greater than the maximum 65535"},
      {"server.workers", "schema.json#/properties/server/properties/workers/type",
       R"(expected integer, found string "fifty")"},
  });
  // With no cap on violations, `total` equals the number of violations listed.
  EXPECT_EQ(report.total, 4u);
}

// Each case triggers exactly one violation. "héé" counts as 3 characters though it is 5 bytes.
// `[1, 2, 1.0]` repeats 1 as 1.0. With one `prefixItems` entry and `items` false, the violation
// sits at `[1]`, the first item past the prefix. Failing `anyOf` branches are described inline,
// with nested paths as "at x".
TEST(Schema, MessagesOfEachKindOfKeyword) {
  struct Case {
    const char* schema;
    const char* doc;
    Expected expected;
  } cases[] = {
      {R"({"anyOf": [{"type": "string"}, {"required": ["a"]}]})", R"({"b": 1})",
       {"", "schema.json#/anyOf",
        R"(matches none of the 2 branches of anyOf: branch 0: expected string, found object; branch 1: missing required property "a")"}},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "3",
       {"", "schema.json#/oneOf", "matches 2 branches of oneOf (0, 1), but must match exactly one"}},
      {R"({"items": {"anyOf": [{"properties": {"x": {"const": 1}}}, {"type": "string"}]}})", R"([{"x": 2}])",
       {"[0]", "schema.json#/items/anyOf",
        "matches none of the 2 branches of anyOf: branch 0: at x: expected 1, found integer 2; branch 1: "
        "expected string, found object"}},
      {R"({"enum": ["a", 1, null]})", "true", {"", "schema.json#/enum", R"(expected one of "a", 1, null, found boolean true)"}},
      {R"({"multipleOf": 0.01})", "0.125", {"", "schema.json#/multipleOf", "0.125 is not a multiple of 0.01"}},
      {R"({"exclusiveMinimum": 0})", "0", {"", "schema.json#/exclusiveMinimum", "0 is not greater than the exclusive minimum 0"}},
      {R"({"maxLength": 2})", R"("héé")", {"", "schema.json#/maxLength", "a string of 3 characters is longer than the maximum length 2"}},
      {R"({"pattern": "^a+$"})", R"("ab")", {"", "schema.json#/pattern", R"("ab" does not match the pattern "^a+$")"}},
      {R"({"uniqueItems": true})", "[1, 2, 1.0]", {"", "schema.json#/uniqueItems", "items 0 and 2 are equal, but items must be unique"}},
      {R"({"contains": {"type": "string"}, "minContains": 2})", R"([1, "a"])",
       {"", "schema.json#/contains", R"(1 items match the schema of "contains", fewer than the minimum 2)"}},
      {R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})",
       {"", "schema.json#/dependentRequired", R"(missing property "b", which property "a" requires)"}},
      {R"({"propertyNames": {"maxLength": 3}})", R"({"long": 1})",
       {"long", "schema.json#/propertyNames",
        R"(the property name "long" is not allowed: a string of 4 characters is longer than the maximum length 3)"}},
      {R"({"not": {"type": "null"}})", "null", {"", "schema.json#/not", R"(expected not to match the schema of "not", found null)"}},
      {R"({"prefixItems": [true], "items": false})", "[1, 2, 3]",
       {"[1]", "schema.json#/items", "the array may hold at most 1 items, found 3"}},
      {R"({"unevaluatedProperties": false, "properties": {"a": true}})", R"({"a": 1, "b": 2})",
       {"b", "schema.json#/unevaluatedProperties", R"(unknown property "b")"}},
      {R"({"properties": {"a": false}})", R"({"a": 1})",
       {"a", "schema.json#/properties/a", "no value is allowed here (the schema is false), found integer 1"}},
  };
  for (const Case& c : cases) {
    // The trace names the schema of a failing case, since all cases share the same assertions.
    SCOPED_TRACE(c.schema);
    expect_report(report_of(c.schema, c.doc), {c.expected});
  }
}

// Values are compared as numbers, not as written. 1.0 equals 1 and counts as an integer, and
// object key order is ignored. 9223372036854775807 and 18446744073709551615 are the largest signed
// and unsigned 64-bit integers, and the cases around them check exact comparison at those limits.
// 1.0000000000000002 is just above 1. 0.0075 is 75 times 0.0001, while 0.00751 is not a whole
// multiple. The last case needs `[1]`, `[true]` and `["1"]` to be distinct.
TEST(Schema, ValuesCompareAsJsonDoes) {
  struct Case {
    const char* schema;
    const char* doc;
    bool valid;
  } cases[] = {
      {R"({"const": 1})", "1.0", true},
      {R"({"enum": [[1, {"a": 2.0}]]})", R"([1.0, {"a": 2}])", true},
      {R"({"const": {"a": 1, "b": 2}})", R"({"b": 2, "a": 1})", true},
      {R"({"type": "integer"})", "1.0", true},
      {R"({"type": "integer"})", "1.5", false},
      {R"({"type": "number"})", "18446744073709551615", true},
      {R"({"maximum": 9223372036854775807})", "9223372036854775808", false},
      {R"({"minimum": 9223372036854775807})", "9223372036854775807.5", true},
      {R"({"maximum": 1})", "1.0000000000000002", false},
      {R"({"multipleOf": 0.0001})", "0.0075", true},
      {R"({"multipleOf": 0.0001})", "0.00751", false},
      {R"({"multipleOf": 0.1})", "1e308", true},
      {R"({"multipleOf": 3})", "18446744073709551615", true},
      {R"({"multipleOf": 1e-300})", "1e300", true},
      {R"({"multipleOf": 7})", "1e300", false},
      {R"({"uniqueItems": true})", R"([{"a": 1, "b": [2]}, {"b": [2.0], "a": 1}])", false},
      {R"({"uniqueItems": true})", R"([[1], [true], ["1"], 1, "1", true, null, {}])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.doc);
    auto v = compile(c.schema).is_valid(json(c.doc));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.valid);
  }
}

// Keys are found by their sixteen inline bytes when short, by text when long, and
// through the object's index when it is large: names and keys on both sides of
// each limit, with the verdict and the report agreeing.
TEST(Schema, PropertyLookupsAgreeAcrossKeyLengthsAndObjectSizes) {
  // `wide` holds 22 keys, namely k0 to k19, a 14-byte key and the empty key. It is the large
  // object of the cases, so its keys are found through the object's index.
  std::string wide = "{";
  for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(i) + "\": 1, ";
  wide += "\"abcdefghijklmn\": \"x\", \"\": \"y\"}";
  // The property names include the empty name, a one-byte name, and names of 14 and 15 bytes. All
  // must be strings, while any other property must be an integer.
  const std::string names =
      R"("properties": {"": {"type": "string"}, "a": {"type": "string"}, "abcdefghijklmn": {"type": "string"},
         "abcdefghijklmno": {"type": "string"}}, "additionalProperties": {"type": "integer"})";
  struct Case {
    std::string schema;
    std::string doc;
    bool valid;
  } cases[] = {
      {"{" + names + "}", R"({"": "s", "a": "s", "abcdefghijklmn": "s", "abcdefghijklmno": "s", "b": 1})", true},
      {"{" + names + "}", R"({"abcdefghijklmn": 1})", false},
      {"{" + names + "}", R"({"abcdefghijklmno": 1})", false},
      {"{" + names + "}", R"({"abcdefghijklm": "s"})", false},   // one byte short: an additional property
      {"{" + names + "}", R"({"abcdefghijklmnop": "s"})", false},  // long and unknown
      {"{" + names + "}", R"({"": 1})", false},
      {"{" + names + "}", wide, true},
      {"{" + names + "}", wide.substr(0, wide.size() - 1) + R"(, "a": 2})", false},
      {R"({"required": ["a", "", "abcdefghijklmn", "a"]})", R"({"": 0, "abcdefghijklmn": 0, "a": 0})", true},
      {R"({"required": ["a", "", "abcdefghijklmn", "a"]})", R"({"": 0, "abcdefghijklm": 0, "a": 0})", false},
      {R"({"required": ["abcdefghijklmno"]})", R"({"abcdefghijklmno": 0})", true},
      {R"({"required": ["abcdefghijklmno"]})", R"({"abcdefghijklmnp": 0})", false},
      {R"({"required": ["k19", "abcdefghijklmn"]})", wide, true},
      {R"({"required": ["k20"]})", wide, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema + " " + c.doc);
    Validator validator = compile(c.schema);
    // Both the yes/no verdict and the full report are taken on the same document, so the two
    // evaluation paths must agree on every case.
    auto verdict = validator.is_valid(json(c.doc));
    auto report = validator.validate(json(c.doc));
    ASSERT_TRUE(verdict.has_value() && report.has_value());
    EXPECT_EQ(*verdict, c.valid);
    EXPECT_EQ(report->violations.empty(), c.valid);
  }
}

TEST(Schema, TomlDatetimesAreStringsOfTheirText) {
  // The TOML document has an offset date-time and a bare date. The schema expects each as a string
  // equal to its source text, and a 10-character date passes `maxLength` 10.
  auto doc = read_toml("when = 1979-05-27T07:32:00Z\nday = 1979-05-27\n");
  ASSERT_TRUE(doc.has_value());
  auto validator = compile(R"({"properties": {"when": {"type": "string", "pattern": "^1979-05-27T07:32:00Z$"},
                                              "day": {"const": "1979-05-27", "maxLength": 10}}})");
  EXPECT_EQ(validator.is_valid(*doc), true);
  Options formats;
  formats.assert_formats = true;
  // With `assert_formats` set, `format` becomes a check. The bare date "1979-05-27" fails
  // `date-time` because it has no time part.
  auto strict = compile(R"({"properties": {"day": {"format": "date-time"}}})", formats);
  auto report = strict.validate(*doc);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->violations.size(), 1u);
  EXPECT_EQ(report->violations[0].message, R"("1979-05-27" is not a valid date-time)");
  // Without the option, formats only annotate.
  EXPECT_EQ(compile(R"({"properties": {"day": {"format": "date-time"}}})").is_valid(*doc), true);
}

// Each test gets a fresh temporary directory with a `types` subfolder, named with the steady
// clock's tick count, and `TearDown` removes it whole.
class SchemaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velm-schema-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_ / "types");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, std::string_view text) {
    // Binary mode writes the text byte for byte. The returned generic string uses forward slashes,
    // the form that locations in reports take.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).generic_string();
  }
  std::filesystem::path dir_;
};

// References resolve against the file that holds them. `types/name.json` reaches `../strings.json`
// in the parent directory. The TOML file is addressed by a pointer into its `port` table.
TEST_F(SchemaFiles, RelativeReferencesReadJsonAndTomlFilesBesideTheSchema) {
  std::string root = write("schema.json", R"({"properties": {"port": {"$ref": "types/port.toml#/port"},
                                                               "name": {"$ref": "types/name.json"}}})");
  write("types/port.toml", "[port]\ntype = \"integer\"\nmaximum = 10\n");
  write("types/name.json", R"({"$ref": "../strings.json#/$defs/short"})");
  write("strings.json", R"({"$defs": {"short": {"maxLength": 2}}})");
  auto validator = Validator::from_file(root);
  ASSERT_TRUE(validator.has_value()) << validator.error().message();
  auto report = validator->validate(json(R"({"port": 11, "name": "abc"})"));
  ASSERT_TRUE(report.has_value());
  const std::string dir = dir_.generic_string();
  // Locations name the file that holds the failing keyword, by its full path, plus a pointer into
  // that file, not the root schema's location.
  expect_report(*report, {
      {"port", dir + "/types/port.toml#/port/maximum", "11 is greater than the maximum 10"},
      {"name", dir + "/strings.json#/$defs/short/maxLength", "a string of 3 characters is longer than the maximum length 2"},
  });
}

// The root refers to an absolute URI declared by an `$id` inside other.json. That file is loaded
// only because a `$defs` entry refers to it, and its `$id` then becomes resolvable.
TEST_F(SchemaFiles, IdsInsideLoadedDocumentsAreHonoured) {
  std::string root = write("schema.json", R"({"$ref": "https://example.com/port",
                                             "$defs": {"x": {"$ref": "other.json"}}})");
  write("other.json", R"({"$defs": {"p": {"$id": "https://example.com/port", "type": "integer"}}})");
  auto validator = Validator::from_file(root);
  ASSERT_TRUE(validator.has_value()) << validator.error().message();
  EXPECT_EQ(validator->is_valid(json("\"x\"")), false);
  EXPECT_EQ(validator->is_valid(json("3")), true);
}

// The error chain for a missing referenced file names that file. An unparseable schema file is
// refused as well.
TEST_F(SchemaFiles, MissingAndMalformedFilesAreErrors) {
  std::string root = write("schema.json", R"({"$ref": "absent.json"})");
  auto missing = Validator::from_file(root);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().chain_text().find("absent.json"), std::string::npos) << missing.error().chain_text();
  EXPECT_FALSE(Validator::from_file(write("bad.json", "{")).has_value());
}

// Every refusal is a `SchemaFault` whose message names the pointer of the offending keyword. The
// check is on containment, so the surrounding text may vary. The draft-04 case shows the name
// reported without its trailing `#`.
TEST(Schema, BadSchemasAreErrorsNamingTheirLocation) {
  struct Case {
    const char* schema;
    const char* message;
  } cases[] = {
      {"5", "invalid schema at schema.json#: a schema must be an object or a boolean"},
      {R"({"properties": {"a": {"minimum": "5"}}})", "invalid schema at schema.json#/properties/a/minimum: expected a number"},
      {R"({"type": "strin"})", R"(invalid schema at schema.json#/type: unknown type "strin")"},
      {R"({"required": [1]})", "invalid schema at schema.json#/required: expected an array of strings"},
      {R"({"allOf": []})", "invalid schema at schema.json#/allOf: expected a non-empty array of schemas"},
      {R"({"multipleOf": 0})", "invalid schema at schema.json#/multipleOf: expected a number greater than 0"},
      {R"({"items": [{"type": "string"}]})", "invalid schema at schema.json#/items: expected a schema (an object or a boolean)"},
      {R"({"$ref": "#/$defs/missing"})", R"(invalid schema at schema.json#/$ref: cannot resolve "#/$defs/missing": nothing at that pointer)"},
      {R"({"$ref": "#nowhere"})", R"(invalid schema at schema.json#/$ref: cannot resolve "#nowhere": no anchor "nowhere")"},
      {R"({"$ref": "https://example.com/s.json"})",
       R"(invalid schema at schema.json#/$ref: cannot resolve "https://example.com/s.json": no loaded schema declares "https://example.com/s.json", and velm never reads the network)"},
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})",
       "a reference cycle that never reaches a keyword"},
      {R"({"$schema": "http://example.com/schema"})", R"(unknown meta-schema "http://example.com/schema")"},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#"})", R"(unknown meta-schema "http://json-schema.org/draft-04/schema")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto v = Validator::from_value(json(c.schema), "schema.json", "");
    ASSERT_FALSE(v.has_value());
    ASSERT_NE(v.error().find<SchemaFault>(), nullptr);
    EXPECT_NE(v.error().message().find(c.message), std::string::npos) << v.error().message();
  }
  // An invalid pattern is refused where it stands, whatever the matcher's words for the fault.
  auto bad_pattern = Validator::from_value(json(R"({"patternProperties": {"(": true}})"), "schema.json", "");
  ASSERT_FALSE(bad_pattern.has_value());
  EXPECT_TRUE(bad_pattern.error().message().starts_with(
      R"(invalid schema at schema.json#/patternProperties: invalid regular expression "(")"))
      << bad_pattern.error().message();
  // The draft a schema names decides what its keywords mean.
  auto draft7 = Validator::from_value(json(R"({"$schema": "http://json-schema.org/draft-07/schema#",
                                              "items": [{"type": "string"}], "$ref": "#/definitions/x",
                                              "definitions": {"x": {"type": "array"}}})"),
                                      "schema.json", "");
  ASSERT_TRUE(draft7.has_value()) << draft7.error().message();
  EXPECT_EQ(draft7->is_valid(json("[1]")), true);  // the sibling of $ref is not looked at
}

// A document as deep as any reader makes, a schema as deep, and a reference
// chain longer than evaluation allows: errors or verdicts, on a 64 KiB stack.
TEST(Schema, DeepInputsDoNotExhaustTheStack) {
  // The document is 1 wrapped in arrays `kMaxNesting` times, the deepest that the readers produce.
  Value deep = Value::from_int(1);
  for (std::size_t i = 0; i < kMaxNesting; ++i) {
    Array items;
    items.push_back(std::move(deep));
    deep = Value::array(std::move(items));
  }
  // Each level adds `items` and `uniqueItems`, so evaluation both descends and compares at every
  // depth.
  Value deep_schema = json(R"({"type": "integer"})");
  for (std::size_t i = 0; i < kMaxNesting; ++i) {
    Object o;
    o.insert("items", std::move(deep_schema));
    o.insert("uniqueItems", Value(true));
    deep_schema = Value::object(std::move(o));
  }
  // Each of d0 to d29999 refers to the next, and d30000 holds the only keyword, giving 30001
  // references before any check.
  std::string chain = R"({"$ref": "#/$defs/d0", "$defs": {)";
  for (int i = 0; i < 30000; ++i) chain += "\"d" + std::to_string(i) + R"(": {"$ref": "#/$defs/d)" + std::to_string(i + 1) + "\"},";
  chain += R"("d30000": {"type": "string"}}})";
  Value chain_schema = json(chain);
  // Everything below runs on a deliberately small stack, so deep recursion shows up as an error
  // instead of passing on a large main stack.
  velm::testing::run_on_stack(velm::testing::kSmallThreadStack, [&] {
    // `n` accepts an integer, or an array of `n` that also equals `[[[]]]`. The deep array fails
    // that `const`, so only one violation is expected at the top.
    auto recursive = Validator::from_value(
        json(R"({"$defs": {"n": {"anyOf": [{"type": "integer"}, {"items": {"$ref": "#/$defs/n"}, "const": [[[]]]}]}},
                  "$ref": "#/$defs/n"})"),
        "schema.json", "");
    ASSERT_TRUE(recursive.has_value());
    auto nested = Validator::from_value(std::move(deep_schema), "schema.json", "");
    ASSERT_TRUE(nested.has_value());
    // When the platform set the thread stack, the deep inputs must give verdicts. Otherwise each
    // one must either give a verdict or fail with `EvaluationTooDeep`.
    if (platform::kThreadStackChosen) {
      EXPECT_EQ(recursive->is_valid(deep), false);
      auto report = recursive->validate(deep);
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->total, 1u);
      EXPECT_EQ(nested->is_valid(deep), true);
    } else {
      // The default stack allows fewer nested evaluations: the deepest
      // documents are refused as too deep, never a crash.
      for (auto verdict : {recursive->is_valid(deep), nested->is_valid(deep)}) {
        if (!verdict) {
          EXPECT_NE(verdict.error().find<EvaluationTooDeep>(), nullptr) << verdict.error().message();
        }
      }
    }

    auto long_chain = Validator::from_value(std::move(chain_schema), "schema.json", "");
    ASSERT_TRUE(long_chain.has_value());
    auto verdict = long_chain->is_valid(json("1"));
    // The chain is longer than evaluation allows, so validation fails instead of recursing. The
    // error's location points into the `$defs` chain.
    ASSERT_FALSE(verdict.has_value());
    ASSERT_NE(verdict.error().find<EvaluationTooDeep>(), nullptr);
    EXPECT_TRUE(verdict.error().find<EvaluationTooDeep>()->location.starts_with("schema.json#/$defs/d"))
        << verdict.error().message();
  });
}

// Each of these takes an exponential or quadratic number of steps when walked
// naively: a hang here is the fault.
TEST(Schema, FansAndLargeArraysStayLinear) {
  for (const char* applicator : {"anyOf", "allOf", "oneOf"}) {
    SCOPED_TRACE(applicator);
    // There are 60 levels, and each has three references to the next. Walking every path naively
    // would take 3^60 steps.
    std::string fan = R"({"$ref": "#/$defs/l0", "$defs": {)";
    for (int i = 0; i < 60; ++i) {
      std::string next = "\"#/$defs/l" + std::to_string(i + 1) + "\"";
      fan += "\"l" + std::to_string(i) + "\": {\"" + applicator + "\": [{\"$ref\": " + next + "}, {\"$ref\": " + next +
             "}, {\"$ref\": " + next + "}]},";
    }
    fan += R"("l60": {"type": "string"}}})";
    auto validator = compile(fan);
    EXPECT_EQ(validator.is_valid(json("[1, 2]")), false);
    // "s" matches all three identical branches at every level. That satisfies `anyOf` and `allOf`,
    // but `oneOf` needs exactly one match.
    EXPECT_EQ(validator.is_valid(json("\"s\"")), std::string_view(applicator) != "oneOf");
    auto report = validator.validate(json("1"));
    ASSERT_TRUE(report.has_value());
    EXPECT_GE(report->total, 1u);
    // A bounded report shows that shared sub-results are not expanded once per path through the
    // fan.
    EXPECT_LE(report->total, 200u);
  }
  std::string big = "[";
  for (int i = 0; i < 200000; ++i) big += std::to_string(i) + ",";
  // The 199999.0 at index 200001 equals the integer 199999 at index 199999, so uniqueness fails
  // only on that pair, and "x" compares unequal to every number.
  big += "\"x\", 199999.0]";
  auto doc = json(big);
  auto unique = compile(R"({"uniqueItems": true})");
  EXPECT_EQ(unique.is_valid(doc), false);
  auto report = unique.validate(doc);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->violations.size(), 1u);
  EXPECT_EQ(report->violations[0].message, "items 199999 and 200001 are equal, but items must be unique");
}

// `max_violations` caps the stored list at the first 100 in document order, while `total` still
// counts all 5000.
TEST(Schema, LargeReportsAreCappedButCounted) {
  std::string doc = "[";
  for (int i = 0; i < 5000; ++i) doc += std::string(i ? "," : "") + "\"x\"";
  doc += "]";
  Options options;
  options.max_violations = 100;
  auto report = report_of(R"({"items": {"type": "integer"}})", doc, options);
  EXPECT_EQ(report.total, 5000u);
  ASSERT_EQ(report.violations.size(), 100u);
  EXPECT_EQ(display_path(report.violations[0].path), "[0]");
  EXPECT_EQ(display_path(report.violations[99].path), "[99]");
}

}  // namespace
}  // namespace velm::schema
