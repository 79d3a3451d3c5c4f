/*
 * Checks how a command-line KEY.PATH=VALUE argument becomes a one-layer document. parse_assignment
 * splits the argument, build_inline_layer nests the value under the path's keys, and write_json
 * renders the result compactly so each case compares as one string. A failure of either step comes
 * back as text prefixed with the step's name, so expected errors sit in the same tables as
 * expected documents.
 */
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

// Text after the first = is read as JSON if it is JSON once the spaces around it are trimmed, and
// is otherwise kept whole as a string. So a= 5 gives 5, but a= x gives " x ", and [a,b] is not
// JSON and stays text. An array index in the path parses but is refused when the layer is built.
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

// One limit for the whole layer: each key of the path is a level, and so is
// each level of the value. A path of tens of thousands of keys once overflowed
// the stack of the walks after it; a shorter one around a deep value passed.
TEST(InlineLayer, LayersNestNoDeeperThanAnyDocument) {
  auto keys = [](std::size_t n) {
    std::string path = "a";
    for (std::size_t i = 1; i < n; ++i) path += ".a";
    return path;
  };
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string too_deep = "build error: the keys of the path and the value nest deeper than 1000 levels; "
                               "documents nest at most 1000 levels deep";
  struct Case {
    std::string argument;
    bool accepted;
  };
  // Keys and value levels add up. With kMaxNesting keys a scalar fits, but {} is one level too
  // many. kMaxNesting-128 keys around 128 brackets fit exactly, and one key more does not. Under
  // kMaxNesting-1 keys, an object's scalar member adds nothing, but an array inside it adds a
  // level.
  const Case cases[] = {
      {keys(kMaxNesting) + "=1", true},
      {keys(kMaxNesting) + "={}", false},
      {keys(kMaxNesting + 1) + "=1", false},
      {keys(kMaxNesting + 60000) + "=1", false},
      {keys(kMaxNesting - 128) + "=" + nested(128), true},
      {keys(kMaxNesting - 127) + "=" + nested(128), false},
      {keys(kMaxNesting - 1) + "={\"b\":1}", true},
      {keys(kMaxNesting - 1) + "={\"b\":[]}", false},
      {keys(kMaxNesting - 1) + "=[1, \"x\"]", true},
  };
  for (const Case& c : cases) {
    std::string result = layer(c.argument.c_str());
    // Accepted documents are too large to spell out, so only the absence of an error is checked;
    // the failure output shows just the first 80 characters.
    if (c.accepted) {
      EXPECT_EQ(result.find("error"), std::string::npos) << result.substr(0, 80);
    } else {
      EXPECT_EQ(result, too_deep);
    }
  }
}

}  // namespace
}  // namespace velm
