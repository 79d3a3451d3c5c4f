/*
 * Checks the help lines cli::interpolation_hints adds below an interpolation error. There is one
 * line per kind of problem present, however often that kind occurs, in the fixed order syntax,
 * unresolved, whole string, then the hint to drop --interpolate. The drop hint follows only syntax
 * or unresolved problems. A cycle gets a line of its own, and a limit error gets none.
 */
#include <gtest/gtest.h>

#include "cli/interpolation.hpp"

namespace velm {
namespace {

constexpr const char* kSyntax =
    "\nhelp: a reference is `${key.path}` (with `[n]` for array elements) or `${env:NAME}`; write `$$` for a "
    "literal `$`";
constexpr const char* kUnresolved =
    "\nhelp: `${key.path}` names a key in the merged document, `${env:NAME}` an environment variable";
constexpr const char* kWhole = "\nhelp: an object or array reference must be the whole string, not embedded in one";
constexpr const char* kDrop = "\nhelp: drop --interpolate to pass `${...}` through untouched";

// Only the kind is set on each problem, since these cases expect the hints to depend on the kinds
// alone.
InterpError problems(std::initializer_list<Problem::Kind> kinds) {
  std::vector<Problem> list;
  for (Problem::Kind kind : kinds) {
    Problem p;
    p.kind = kind;
    list.push_back(std::move(p));
  }
  return InterpError{std::move(list)};
}

TEST(InterpolationHints, OneLinePerKindInFixedOrder) {
  using K = Problem::Kind;
  struct Case {
    InterpError error;
    std::string hints;
  };
  const Case cases[] = {
      {InterpError{Cycle{}}, "\nhelp: a reference may not resolve, directly or indirectly, to itself"},
      {problems({K::Syntax}), std::string(kSyntax) + kDrop},
      {problems({K::Unresolved, K::Unresolved}), std::string(kUnresolved) + kDrop},
      {problems({K::NotStringifiable}), kWhole},
      {problems({K::NotStringifiable, K::Unresolved}), std::string(kUnresolved) + kWhole + kDrop},
      {problems({K::NotStringifiable, K::Unresolved, K::Syntax, K::Syntax}),
       std::string(kSyntax) + kUnresolved + kWhole + kDrop},
      {InterpError{InterpLimit{InterpLimit::Kind::ManyValues, {}}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::interpolation_hints(c.error), c.hints) << c.error.message();
}

}  // namespace
}  // namespace velm
