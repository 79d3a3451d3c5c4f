// Reference resolver: the interpolation pass that replaces `${key.path}` and `${env:NAME}` references in a document.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/interp/scan.hpp"
#include "core/path.hpp"
#include "core/value.hpp"

namespace velm {

// An environment variable as interpolation sees it: the raw text, spliced into
// longer strings, and its typed form, which replaces a string made of the
// reference alone.
struct EnvValue {
  std::string raw;
  Value typed;
};

// Looks a variable up by name; absent when it is not set.
using EnvLookup = std::function<std::optional<EnvValue>(std::string_view name)>;

// The process environment. A name holding NUL, an unset variable and a value that
// is not UTF-8 are absent; the typed form reads the value like a `--set` value.
std::optional<EnvValue> process_env_lookup(std::string_view name);

// The text a value contributes when embedded in a longer string; none for null,
// arrays and objects. Floats use their shortest round-trip digits.
std::optional<std::string> stringify(const Value& value);
// Appends the embedded text of `value` to `out`; false (and nothing appended)
// when it has none.
bool append_stringified(std::string& out, const Value& value);

// One failed reference. `path` is the string holding the reference.
struct Problem {
  enum class Kind : std::uint8_t { Syntax, Unresolved, NotStringifiable };
  Kind kind = Kind::Syntax;
  Path path;
  ScanError error;         // Syntax
  std::string reference;   // Unresolved, NotStringifiable: the body as written
  std::string_view value_kind;  // NotStringifiable: kind name of the value found

  bool operator==(const Problem&) const = default;
};

// References that lead back to themselves; the first and last paths are equal.
struct Cycle {
  std::vector<Path> chain;

  std::string message() const;
};

// A document the pass refuses to build: an input nested deeper than kMaxNesting,
// references that would nest the result deeper, or references that would copy
// more than the budgets below. `path` is where the limit was crossed.
struct InterpLimit {
  enum class Kind : std::uint8_t { DeepInput, DeepResult, ManyValues, ManyBytes };
  Kind kind = Kind::DeepInput;
  Path path;

  std::string message() const;
};

// Whole-string references copy the value they name, so a few lines can ask for
// an exponential document; these bound what references may add to it.
inline constexpr std::uint64_t kMaxInterpolatedValues = 10'000'000;
inline constexpr std::uint64_t kMaxInterpolatedBytes = std::uint64_t{256} << 20;

struct InterpError {
  std::variant<Cycle, std::vector<Problem>, InterpLimit> detail;

  // A cycle and a limit end the pass at once; problems are collected and
  // reported together, grouped by kind.
  std::string message() const;
  const Cycle* cycle() const noexcept { return std::get_if<Cycle>(&detail); }
  const std::vector<Problem>* problems() const noexcept {
    return std::get_if<std::vector<Problem>>(&detail);
  }
  const InterpLimit* limit() const noexcept { return std::get_if<InterpLimit>(&detail); }
};

// Resolves every reference in `doc` and returns the document with the same keys,
// order and array lengths. References see the unresolved document and resolve
// transitively, in any order.
std::expected<Value, InterpError> interpolate_document(Value doc, const EnvLookup& env);

}  // namespace velm
