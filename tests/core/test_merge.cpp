#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/merge.hpp"

namespace velm {
namespace {

std::vector<Value> layers(std::initializer_list<const char*> texts) {
  std::vector<Value> out;
  for (const char* text : texts) out.push_back(std::move(*read_json(text)));
  return out;
}

std::string merged(std::initializer_list<const char*> texts, MergeOptions options = {}) {
  auto v = merge_layers(layers(texts), options);
  if (!v) return "error: " + v.error().message();
  return write_json(*v, false);
}

TEST(Merge, DeepShallowAndOrder) {
  struct Case {
    std::initializer_list<const char*> layers;
    MergeOptions options;
    const char* result;
  };
  const Case cases[] = {
      {{R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3,"z":4}})"}, {}, R"({"a":{"x":1,"y":3,"z":4}})"},
      {{R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3,"z":4}})"}, {false, true}, R"({"a":{"y":3,"z":4}})"},
      {{R"({"b":1,"a":1})", R"({"a":2,"c":3})"}, {}, R"({"b":1,"a":2,"c":3})"},
      {{R"({"a":[1,2]})", R"({"a":[3]})"}, {}, R"({"a":[3]})"},
      {{R"({"a":{"x":1}})", R"({"a":null})", R"({"a":{"y":2}})"}, {}, R"({"a":{"y":2}})"},
      {{R"({"a":1})", R"({"a":{"b":2}})"}, {}, R"({"a":{"b":2}})"},
      {{R"({"a":{"b":2}})", R"({"a":1})"}, {}, R"({"a":1})"},
      {{R"({"n":1})", R"({"n":1.5})"}, {true, false}, R"({"n":1.5})"},
      {{R"({"db":{"port":1}})", R"({"db":{"host":"h"}})"}, {true, true}, R"({"db":{"host":"h"}})"},
      {{R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":3},"e":[]}})"}, {}, R"({"a":{"b":{"c":3,"d":2},"e":[]}})"},
      {{}, {}, "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(merged(c.layers, c.options), c.result);
}

TEST(Merge, StrictReportsTheFirstConflictWithItsPath) {
  MergeOptions strict{true, false};
  EXPECT_EQ(merged({R"({"db":{"port":5432}})", R"({"db":{"port":"5432"}})"}, strict),
            "error: type conflict at `db.port`: number would be replaced by string");
  EXPECT_EQ(merged({R"({"a":"x"})", R"({"a":null})"}, strict),
            "error: type conflict at `a`: string would be replaced by null");
  EXPECT_EQ(merged({R"({"a":null})", R"({"a":"x"})"}, strict),
            "error: type conflict at `a`: null would be replaced by string");
  EXPECT_EQ(merged({R"({"db":{}})", R"({"db":[]})"}, {true, true}),
            "error: type conflict at `db`: object would be replaced by array");
  EXPECT_EQ(merged({R"({"x":{"a.b":1}})", R"({"x":{"a.b":"s"}})"}, strict),
            "error: type conflict at `x.a.b`: number would be replaced by string");
  // Only the first conflict in layer order, then key order, is reported.
  EXPECT_EQ(merged({R"({"a":1,"b":1})", R"({"b":"x","a":"y"})", R"({"a":[]})"}, strict),
            "error: type conflict at `b`: number would be replaced by string");
  std::vector<Value> top;
  top.push_back(Value::object());
  top.push_back(Value::from_int(1));
  EXPECT_EQ(merge_layers(std::move(top), strict).error().message(),
            "type conflict at `<root>`: object would be replaced by number");
}

}  // namespace
}  // namespace velm
