#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/origin/origin.hpp"

namespace velm {
namespace {

std::optional<EnvValue> no_env(std::string_view) { return std::nullopt; }

// The --explain text of `path` over JSON layers named by `names`.
std::string explained(const std::vector<std::pair<std::string, const char*>>& layers, const char* path) {
  std::vector<Value> docs;
  std::vector<LayerSource> sources;
  for (const auto& [name, text] : layers) {
    docs.push_back(std::move(*read_json(text)));
    sources.push_back(LayerSource{name, {}});
  }
  OriginRequest request{{}, false, {}};
  request.explain.push_back(*parse_path(path));
  auto report = trace_origins(std::move(docs), sources, request, no_env);
  if (!report) return "error: " + report.error().message();
  std::string out;
  for (const Explained& e : report->explained()) append_explained(out, e);
  return out;
}

// The origin column is as wide as its longest origin in characters, whatever
// their bytes: names with two-, three- and four-byte characters line up with
// ASCII ones, and with each other.
TEST(Explain, ColumnsAlignByCharacters) {
  EXPECT_EQ(explained({{"\xC3\xA9.json", R"({"a":1})"}, {"b.json", R"({"a":2})"}}, "a"),
            "a = 2\n"
            "  b.json  sets 2  (holds)\n"
            "  \xC3\xA9.json  sets 1\n");
  EXPECT_EQ(explained({{"x.json", R"({"a":{"b":1}})"},
                       {"\xE6\x97\xA5\xE6\x9C\xAC.json", R"({"a":{"b":2}})"},
                       {"\xF0\x9F\x98\x80.toml", R"({"a":3})"},
                       {"conf.d/long-name.json", R"({"a":4})"}},
                      "a"),
            "a = 4\n"
            "  conf.d/long-name.json  sets 4  (holds)\n"
            "  \xF0\x9F\x98\x80.toml                 sets 3\n"
            "  \xE6\x97\xA5\xE6\x9C\xAC.json                sets {\"b\":2}\n"
            "  x.json                 sets {\"b\":1}\n");
}

}  // namespace
}  // namespace velm
