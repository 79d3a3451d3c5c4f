// The compiled form of a regular expression: what the compiler writes and the matcher runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/regex.hpp"
#include "core/schema/unicode_tables.hpp"
#include "core/utf8.hpp"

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

// The code point at `p`, which moves past it; a byte that does not start a
// valid UTF-8 sequence is read alone, as U+FFFD.
inline std::uint32_t next_code_point(const char*& p, const char* end) noexcept {
  auto u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] < 0x80) {
    ++p;
    return u[0];
  }
  switch (utf8_sequence_length(p, end)) {
    case 2: p += 2; return (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu);
    case 3: p += 3; return (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu);
    case 4:
      p += 4;
      return (u[0] & 0x07u) << 18 | (u[1] & 0x3Fu) << 12 | (u[2] & 0x3Fu) << 6 | (u[3] & 0x3Fu);
    default: ++p; return 0xFFFD;
  }
}

// Code points that every set of a program treats alike share a class: the
// deterministic automaton's transitions are per class.
struct Classes {
  std::uint16_t ascii[128] = {};
  std::vector<std::uint32_t> starts;     // sorted first code points of the intervals above ASCII
  std::vector<std::uint16_t> of_interval;  // the class of each interval
  std::vector<std::uint32_t> sample;     // one code point of each class
  std::size_t count = 0;
  // A state's row of transitions is 1 << shift entries (count rounded up to a
  // power of two, at least 4), so that an entry can hold the start of the next
  // state's row with two flags in its low bits.
  unsigned shift = 2;

  std::uint16_t of(std::uint32_t cp) const noexcept;
};

struct DfaCache;

// The plain walk of the automaton's states, every live one at once: any program.
bool search_nfa(const Regex::Program& program, std::string_view text);
// The walk of a deterministic automaton built as the text needs its states, with
// a bounded cache: programs without lookarounds or word boundaries. Nothing when
// it cannot answer (another thread holds the cache, or the cache filled up).
std::optional<bool> search_dfa(const Regex::Program& program, std::string_view text);
// Fills in the program's classes when the deterministic walk can run it.
void prepare_dfa(Regex::Program& program);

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
  bool dfa_ready = false;
  regex_detail::Classes classes;
  // One thread at a time builds and walks the cache; the others take the plain walk.
  mutable std::mutex dfa_mutex;
  mutable std::unique_ptr<regex_detail::DfaCache> dfa;

  Program();
  ~Program();
};

}  // namespace velm::schema
