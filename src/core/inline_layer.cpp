#include "core/inline_layer.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace velm {

std::expected<InlineAssignment, PathError> parse_assignment(std::string_view argument) {
  std::size_t eq = argument.find('=');
  if (eq == std::string_view::npos) return std::unexpected(PathError{PathError::Code::MissingEquals, {}});
  auto path = parse_path(argument.substr(0, eq));
  if (!path) return std::unexpected(std::move(path.error()));
  return InlineAssignment{std::move(*path), std::string(argument.substr(eq + 1))};
}

Value parse_inline_value(std::string_view text) {
  auto value = read_json(text);
  if (value) return std::move(*value);
  return Value::string(text);
}

namespace {

// Levels of arrays and objects in `value`: 0 for a scalar, 1 for `[]` or `[1]`.
std::size_t nesting(const Value& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const Value& item : v->as_array()) stack.emplace_back(&item, depth + 1);
    } else if (v->is_object()) {
      deepest = std::max(deepest, depth + 1);
      for (const Entry& e : v->as_object().entries()) stack.emplace_back(&e.value, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

std::expected<Value, PathError> build_inline_layer(InlineAssignment assignment) {
  auto keys = into_keys(std::move(assignment.path));
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The layer is one object per key around the value, and must nest no deeper
  // than any other document: a path of a hundred thousand keys never reaches
  // the stages after this one, nor does a shorter one around a deep value.
  auto too_deep = [] { return std::unexpected(PathError{PathError::Code::TooDeep, {}}); };
  if (keys->size() > kMaxNesting) return too_deep();
  Value value = parse_inline_value(assignment.value_text);
  if (keys->size() + nesting(value) > kMaxNesting) return too_deep();
  for (auto key = keys->rbegin(); key != keys->rend(); ++key) {
    Object obj;
    obj.append_new(Str(*key), std::move(value));
    value = Value::object(std::move(obj));
  }
  return value;
}

}  // namespace velm
