/*
 * Turns an interpolation error into the help lines appended after its message. A cycle gets one
 * fixed line; otherwise the listed problems are scanned once, and each kind present adds its line
 * once, in a fixed order.
 */
#include "cli/interpolation.hpp"

namespace velm::cli {

namespace {

constexpr const char* kCycleHint = "\nhelp: a reference may not resolve, directly or indirectly, to itself";
constexpr const char* kSyntaxHint =
    "\nhelp: a reference is `${key.path}` (with `[n]` for array elements) or `${env:NAME}`; write `$$` for "
    "a literal `$`";
constexpr const char* kUnresolvedHint =
    "\nhelp: `${key.path}` names a key in the merged document, `${env:NAME}` an environment variable";
constexpr const char* kWholeStringHint = "\nhelp: an object or array reference must be the whole string, not embedded in one";
constexpr const char* kPassThroughHint = "\nhelp: drop --interpolate to pass `${...}` through untouched";

}  // namespace

std::string interpolation_hints(const InterpError& error) {
  // A cycle takes precedence: its single hint goes out and any problem list is not consulted.
  if (error.cycle() != nullptr) return kCycleHint;
  const std::vector<Problem>* problems = error.problems();
  if (problems == nullptr) return {};
  bool syntax = false;
  bool unresolved = false;
  bool unrenderable = false;
  for (const Problem& p : *problems) {
    syntax = syntax || p.kind == Problem::Kind::Syntax;
    unresolved = unresolved || p.kind == Problem::Kind::Unresolved;
    unrenderable = unrenderable || p.kind == Problem::Kind::NotStringifiable;
  }
  std::string text;
  if (syntax) text += kSyntaxHint;
  if (unresolved) text += kUnresolvedHint;
  if (unrenderable) text += kWholeStringHint;
  // The pass-through hint follows syntax or unresolved problems only, so problems that are all
  // NotStringifiable get just the whole-string line; one Syntax plus two Unresolved problems yield
  // the syntax, unresolved and pass-through lines.
  if (syntax || unresolved) text += kPassThroughHint;
  return text;
}

}  // namespace velm::cli
