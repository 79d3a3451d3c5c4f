#include <gtest/gtest.h>

#include "core/inline_layer.hpp"
#include "core/json.hpp"

namespace velm {
namespace {

std::string layer(const char* argument) {
  auto assignment = parse_assignment(argument);
  if (!assignment) return "parse error: " + assignment.error().message();
  auto built = build_inline_layer(std::move(*assignment));
  if (!built) return "build error: " + built.error().message();
  return write_json(*built, false);
}

TEST(InlineLayer, ValuesAreJsonOrElseStrings) {
  struct Case {
    const char* argument;
    const char* layer;
  };
  const Case cases[] = {
      {"port=8080", R"({"port":8080})"},
      {"debug=true", R"({"debug":true})"},
      {"name=foo", R"({"name":"foo"})"},
      {"proxy=null", R"({"proxy":null})"},
      {R"(tags=["a","b"])", R"({"tags":["a","b"]})"},
      {"tags=[a,b]", R"({"tags":"[a,b]"})"},
      {"version=1.0", R"({"version":1.0})"},
      {R"(version="1.0")", R"({"version":"1.0"})"},
      {"a.b.c=1", R"({"a":{"b":{"c":1}}})"},
      {"a=", R"({"a":""})"},
      {"a=b=c", R"({"a":"b=c"})"},
      {"a= 5 ", R"({"a":5})"},
      {"a= x ", R"({"a":" x "})"},
      {R"(db={"port":1})", R"({"db":{"port":1}})"},
      {"a", "parse error: expected KEY.PATH=VALUE"},
      {"=1", "parse error: empty path"},
      {"a..b=1", "parse error: empty segment in path `a..b`"},
      {"a[x]=1", "parse error: malformed index in path `a[x]`"},
      {"servers[0].host=x", "build error: `servers[0].host` contains an array index; merge paths take keys only"},
  };
  for (const Case& c : cases) EXPECT_EQ(layer(c.argument), c.layer) << c.argument;
}

// Regression: a --set path of tens of thousands of keys built a document deep
// enough to overflow the stack of the recursive walks after it.
TEST(InlineLayer, PathsCannotNestBeyondTheDocumentLimit) {
  std::string ok = "a";
  for (std::size_t i = 1; i < kMaxNesting - 1; ++i) ok += ".a";
  EXPECT_TRUE(parse_assignment(ok + "=1").has_value());
  std::string deep = ok + ".a";
  for (int i = 0; i < 60000; ++i) deep += ".a";
  auto refused = parse_assignment(deep + "=1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the path has more than 999 keys; documents nest at most 1000 levels deep");
}

}  // namespace
}  // namespace velm
