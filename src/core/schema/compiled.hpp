// The compiled form of a schema: nodes of keywords, references already resolved to node numbers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/schema/regex.hpp"
#include "core/schema/schema.hpp"
#include "core/value.hpp"

namespace velm::schema {

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

enum class Op : std::uint8_t {
  False,
  Type,
  Const,
  Enum,
  MultipleOf,
  Maximum,
  ExclusiveMaximum,
  Minimum,
  ExclusiveMinimum,
  MaxLength,
  MinLength,
  Pattern,
  Format,
  MaxItems,
  MinItems,
  UniqueItems,
  Contains,
  MaxProperties,
  MinProperties,
  Required,
  DependentRequired,
  DependentSchemas,
  Ref,
  DynamicRef,
  RecursiveRef,
  AllOf,
  AnyOf,
  OneOf,
  Not,
  If,
  Properties,
  PatternProperties,
  AdditionalProperties,
  PropertyNames,
  PrefixItems,
  Items,
  UnevaluatedItems,
  UnevaluatedProperties,
};

// JSON's types as `type` names them, one bit each.
enum TypeBit : std::uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

struct Keyword {
  explicit Keyword(Op o) noexcept : op(o) {}

  Op op;
  std::uint32_t location = 0;  // into Compiled::locations
  std::uint32_t sub = kNoNode;  // the one subschema (`then` for If)
  std::uint32_t sub2 = kNoNode;  // `else` for If
  std::vector<std::uint32_t> subs;
  std::vector<std::string> names;  // property names, required names, names of dependencies
  std::vector<std::vector<std::string>> name_lists;  // DependentRequired's lists, by name
  std::unordered_map<std::string_view, std::uint32_t> name_index;  // Properties: name -> position, when many
  // Properties, Required: each name as the sixteen bytes a short key holds (Str::make_probe),
  // when every name is short enough; a key is then found by comparing two words per name.
  std::vector<std::array<std::uint64_t, 2>> probes;
  std::vector<Regex> regexes;  // Pattern, PatternProperties
  const Value* value = nullptr;  // Const, Enum (an array), in a document Compiled keeps
  Number number{Number::Repr::Int, {}};
  std::uint64_t count = 0;  // limits of sizes; Items' first index; Contains' minimum
  std::uint64_t count2 = UINT64_MAX;  // Contains' maximum
  std::uint8_t types = 0;
  bool flag = false;  // UniqueItems: on; Contains: its matches are annotations; Format: asserts
  std::string text;  // Format's name, DynamicRef's anchor name
  // AdditionalProperties: the Properties and PatternProperties keywords of the
  // same schema, by position in its node.
  std::uint32_t props_keyword = kNoNode;
  std::uint32_t patterns_keyword = kNoNode;
  // Properties: the same schema has additionalProperties and no patternProperties,
  // so a verdict can check every member against one or the other in one pass.
  bool joined = false;
};

struct Node {
  std::vector<Keyword> keywords;  // unevaluated* last: they read what the others evaluated
  std::uint32_t resource = 0;
  std::uint32_t location = 0;  // of the schema itself
  bool has_unevaluated = false;
  // The types its `type` keyword allows (all when it has none): a value of
  // another type fails it before any keyword is looked at.
  std::uint8_t types = 0x7F;
  // Its verdict may depend on the dynamic scope: a dynamic reference is
  // reachable from it. Such verdicts are never remembered.
  bool scope_sensitive = false;
};

struct Resource {
  std::string uri;
  bool recursive_anchor = false;
  std::uint32_t root_node = kNoNode;  // when recursive_anchor
  std::vector<std::pair<std::string, std::uint32_t>> dynamic_anchors;  // name -> node
};

struct Compiled {
  std::vector<Node> nodes;
  std::vector<std::string> locations;
  std::vector<Resource> resources;
  std::vector<std::unique_ptr<Value>> documents;  // what const/enum point into
  std::uint32_t root = 0;
  Options options;
};

// The schema compiled; runs on whatever stack the caller gives it.
std::expected<std::unique_ptr<Compiled>, Error> compile_schema(std::unique_ptr<Value> schema, std::string name,
                                                              std::string base_uri, const Options& options);
bool run_is_valid(const Compiled& compiled, const Value& doc, std::string* too_deep_at);
Report run_validate(const Compiled& compiled, const Value& doc, std::string* too_deep_at);

// Values compared as JSON compares them: numbers by value, objects by members in any order,
// a TOML date-time as the string of its text.
bool json_equal(const Value& a, const Value& b) noexcept;
int compare_numbers(Number a, Number b) noexcept;
bool is_multiple_of(Number value, Number divisor) noexcept;
std::string number_text(Number n);

}  // namespace velm::schema
