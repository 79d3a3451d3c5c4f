#include "core/inline_layer.hpp"

#include "core/json.hpp"

namespace velm {

std::expected<InlineAssignment, PathError> parse_assignment(std::string_view argument) {
  std::size_t eq = argument.find('=');
  if (eq == std::string_view::npos) return std::unexpected(PathError{PathError::Code::MissingEquals, {}});
  auto path = parse_path(argument.substr(0, eq));
  if (!path) return std::unexpected(std::move(path.error()));
  // The layer nests one object per key, and every later stage walks documents
  // recursively: a path of a hundred thousand keys must not reach them.
  if (path->size() >= kMaxNesting) return std::unexpected(PathError{PathError::Code::TooDeep, {}});
  return InlineAssignment{std::move(*path), std::string(argument.substr(eq + 1))};
}

Value parse_inline_value(std::string_view text) {
  auto value = read_json(text);
  if (value) return std::move(*value);
  return Value::string(text);
}

std::expected<Value, PathError> build_inline_layer(InlineAssignment assignment) {
  auto keys = into_keys(std::move(assignment.path));
  if (!keys) return std::unexpected(std::move(keys.error()));
  Value value = parse_inline_value(assignment.value_text);
  for (auto key = keys->rbegin(); key != keys->rend(); ++key) {
    Object obj;
    obj.append_new(Str(*key), std::move(value));
    value = Value::object(std::move(obj));
  }
  return value;
}

}  // namespace velm
