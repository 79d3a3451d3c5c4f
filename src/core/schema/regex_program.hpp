// The compiled form of a regular expression: what the compiler writes and the matcher runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/regex.hpp"
#include "core/schema/unicode_tables.hpp"

namespace velm::schema {

namespace regex_detail {

// Set: consume one code point of sets[x]. Assert: a condition on the position
// (x is an Assertion). Look: the position's entry in lookaround x's table.
// Split: go on at both x and y. Jump: go on at x. Match: the body has matched.
enum class Op : std::uint8_t { Set, Assert, Look, Split, Jump, Match };
enum class Assertion : std::uint32_t { Begin, End, WordBoundary, NotWordBoundary };

struct Inst {
  Op op;
  std::uint32_t x, y;
};

// A set of code points: a bitmap for ASCII and sorted ranges for the rest.
class CharSet {
 public:
  explicit CharSet(std::vector<unicode::CodeRange> ranges);
  bool contains(std::uint32_t cp) const noexcept;
  const std::vector<unicode::CodeRange>& ranges() const noexcept { return ranges_; }

 private:
  std::uint64_t ascii_[2] = {0, 0};
  std::vector<unicode::CodeRange> ranges_;
};

// Instructions starting at 0 and ending with the one Match.
struct Body {
  std::vector<Inst> code;
};

// (?=...), (?!...), (?<=...), (?<!...). A lookahead's body is written in
// reverse, to be run from the end of the text towards its start.
struct Lookaround {
  bool ahead = true;
  bool negated = false;
  Body body;
};

bool search(const Regex::Program& program, std::string_view text);

}  // namespace regex_detail

struct Regex::Program {
  std::string pattern;
  std::vector<regex_detail::CharSet> sets;
  // Inner lookarounds come before the ones that hold them, so that tables are
  // filled in index order.
  std::vector<regex_detail::Lookaround> looks;
  regex_detail::Body main;
  bool anchored = false;  // begins with ^: only the start of the text can match
  bool is_literal = false;  // plain characters only, searched as a substring
  std::string literal;
};

}  // namespace velm::schema
