// Inline layers: `--set KEY.PATH=VALUE` parsed into a path and a value text, then nested into a one-key object.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/path.hpp"
#include "core/value.hpp"

namespace velm {

struct InlineAssignment {
  Path path;
  std::string value_text;
};

std::expected<InlineAssignment, PathError> parse_assignment(std::string_view argument);
// The text read as JSON; anything the JSON reader refuses is the string itself.
Value parse_inline_value(std::string_view text);
std::expected<Value, PathError> build_inline_layer(InlineAssignment assignment);

}  // namespace velm
