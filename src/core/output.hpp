// Output: null substitution, the checks of a document against JSON or TOML, and the final text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/load.hpp"
#include "core/path.hpp"
#include "core/value.hpp"

namespace velm {

// Each record lists every offending value in document order.
struct NullInToml {
  std::vector<Path> entries;
  std::string message() const;
};
struct IntegerOutOfRange {
  std::vector<std::pair<Path, std::uint64_t>> entries;
  std::string message() const;
};
struct BadDatetime {
  std::vector<std::pair<Path, std::string>> entries;
  std::string message() const;
};
struct NonFiniteFloat {
  std::vector<std::pair<Path, double>> entries;
  std::string message() const;
};
struct TomlConvertError {
  std::variant<NullInToml, IntegerOutOfRange, BadDatetime> record;
  std::string message() const;
};

void substitute_nulls(Value& doc, std::string_view substitute);
std::expected<Value, NonFiniteFloat> to_json(Value doc);
std::expected<Value, TomlConvertError> to_toml(Value doc);

// The output text, always ending in a line feed. Failures carry a NonFiniteFloat
// or TomlConvertError payload. `size_hint`, the size of the inputs, lets the
// buffer be reserved once; reserved pages that are never written cost nothing.
// The text is written into `buffer`'s storage (its content is dropped), which
// is only reserved anew when smaller than the inputs. With `detached`, the
// members of a large JSON document written by a second thread are handed over
// through it instead of being copied into the text (see write_json_checked);
// its `reuse_below` is dropped when the buffer had to be reserved anew.
std::expected<std::string, Error> render_document(Value doc, Format format, bool pretty,
                                                  const std::optional<std::string>& null_as,
                                                  std::size_t size_hint = 0, std::string buffer = {},
                                                  DetachedMembers* detached = nullptr);

}  // namespace velm
