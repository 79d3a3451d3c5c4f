#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/cores.hpp"
#include "core/json.hpp"
#include "core/output.hpp"
#include "small_stack.hpp"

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

// The command renders into the storage its inputs were read into, and the
// writer's second thread reuses what of it is mapped. However much that is,
// also none (the storage was too small and was reserved anew) or more than
// the storage holds, the pieces make the same text, final line feed included.
TEST(Output, RenderingIntoReusedStorageGivesTheSameText) {
  StandbyThread standby;
  Value big = Value::object();
  for (int i = 0; i < 200; ++i) {
    std::string text(static_cast<std::size_t>(i % 9) * 3000, 'y');
    big.as_object().insert("k" + std::to_string(i), Value::string(text));
  }
  auto plain = render_document(deep_copy(big), Format::Json, true, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  const std::size_t total = plain->size();
  struct Case {
    std::size_t capacity, reuse;
    bool kept_reuse;  // reuse_below is left as asked (clamped to the storage)
  };
  const Case cases[] = {
      {total * 2, total + 1000, true},          // everything fits above the first thread
      {total * 2, total / 2 + 200, true},       // the two meet near the middle
      {total * 2, std::size_t{1} << 40, true},  // more than the storage holds
      {1000, total, false},                     // too small: reserved anew, nothing to reuse
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      std::string buffer;
      buffer.reserve(c.capacity);
      const std::size_t capacity = buffer.capacity();
      DetachedMembers detached;
      detached.reuse_below = c.reuse;
      auto text = render_document(deep_copy(big), Format::Json, true, std::nullopt, total, std::move(buffer), &detached);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(detached.reuse_below, c.kept_reuse ? std::min(c.reuse, capacity) : 0) << c.reuse;
      std::string joined;
      for (std::string_view piece : detached.pieces(*text)) joined += piece;
      EXPECT_TRUE(joined == *plain) << "capacity " << c.capacity << ", reuse " << c.reuse;
    }
  }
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


// kMaxNesting levels, objects and arrays in turn ({"k":[{"k":[...]}]}), the
// deepest an array of a null, an infinity and an integer TOML cannot hold.
Value deepest() {
  Value doc = Value::array();
  doc.as_array().push_back(Value());
  doc.as_array().push_back(Value::from_float(INFINITY));
  doc.as_array().push_back(Value::from_uint(18446744073709551615u));
  for (std::size_t level = kMaxNesting - 1; level >= 1; --level) {
    Value up = level % 2 == 1 ? Value::object() : Value::array();
    if (up.is_object()) {
      up.as_object().insert("k", std::move(doc));
    } else {
      up.as_array().push_back(std::move(doc));
    }
    doc = std::move(up);
  }
  return doc;
}

// The checks and the substitution at the deepest nesting on a small thread
// stack, every offender found with its whole path; the substituted null is
// gone, so that the check of the same document then finds the integer.
TEST(Output, DeepestNestingOnASmallStack) {
  std::string bottom = "k";
  for (std::size_t level = 2; level < kMaxNesting; level += 2) bottom += "[0].k";
  Value for_toml = deepest(), for_json = deepest(), substituted = deepest();
  std::string toml_error, json_error, substituted_error;
  testing::run_on_stack(testing::kSmallThreadStack, [&] {
    auto toml = to_toml(std::move(for_toml));
    if (!toml) toml_error = toml.error().message();
    auto json = to_json(std::move(for_json));
    if (!json) json_error = json.error().message();
    substitute_nulls(substituted, "none");
    auto again = to_toml(std::move(substituted));
    if (!again) substituted_error = again.error().message();
  });
  EXPECT_EQ(toml_error, "cannot serialize null to TOML\n  --> " + bottom + "[0]");
  EXPECT_EQ(json_error, "cannot serialize non-finite number to JSON\n  --> " + bottom + "[1]: `inf`");
  EXPECT_EQ(substituted_error,
            "cannot serialize integer to TOML\n  --> " + bottom + "[2]: `18446744073709551615`");
}

}  // namespace
}  // namespace velm
