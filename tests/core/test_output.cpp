#include <gtest/gtest.h>

#include <cmath>

#include "core/json.hpp"
#include "core/output.hpp"

namespace velm {
namespace {

Value doc(const char* text) { return std::move(*read_json(text)); }

std::string render(Value v, Format format, const std::optional<std::string>& null_as = std::nullopt) {
  auto text = render_document(std::move(v), format, true, null_as);
  return text ? *text : "error: " + text.error().message();
}

TEST(Output, JsonRefusesEveryNonFiniteFloatInOrder) {
  Object obj;
  obj.insert("x", Value::from_float(INFINITY));
  obj.insert("y", Value::array());
  obj.find("y")->as_array().push_back(Value::from_float(1));
  obj.find("y")->as_array().push_back(Value::from_float(-INFINITY));
  obj.insert("z", Value::from_float(-std::nan("")));
  auto text = render_document(Value::object(std::move(obj)), Format::Json, true, std::nullopt);
  ASSERT_FALSE(text.has_value());
  ASSERT_NE(text.error().find<NonFiniteFloat>(), nullptr);
  EXPECT_EQ(text.error().message(),
            "cannot serialize non-finite number to JSON\n  --> x: `inf`\n  --> y[1]: `-inf`\n  --> z: `nan`");
}

TEST(Output, TomlReportsNullsFirstThenIntegers) {
  const char* text = R"({"a":18446744073709551615,"db":{"password":null},"tags":["x",null]})";
  EXPECT_EQ(render(doc(text), Format::Toml),
            "error: cannot serialize null to TOML\n  --> db.password\n  --> tags[1]");
  EXPECT_EQ(render(doc(R"({"a":18446744073709551615,"s":[{"p":9223372036854775808}]})"), Format::Toml),
            "error: cannot serialize integer to TOML\n  --> a: `18446744073709551615`\n"
            "  --> s[0].p: `9223372036854775808`");
  EXPECT_EQ(render(doc(R"({"a":9223372036854775808})"), Format::Json), "{\n  \"a\": 9223372036854775808\n}\n");
}

TEST(Output, NullSubstitutionIsForTomlOnly) {
  Value v = doc(R"({"arr":[1,null,3],"n":null})");
  substitute_nulls(v, "x");
  EXPECT_EQ(write_json(v, false), R"({"arr":[1,"x",3],"n":"x"})");
  EXPECT_EQ(render(doc(R"({"a":null})"), Format::Json, std::string("none")), "{\n  \"a\": null\n}\n");
}

TEST(Output, EmptyDocumentsEndWithOneLineFeed) {
  EXPECT_EQ(render(Value::object(), Format::Json), "{}\n");
}

}  // namespace
}  // namespace velm
