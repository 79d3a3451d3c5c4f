// Reference scanner: splits one string into literal text, `${...}` references and malformed references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// A malformed reference. The scanner produces the first three codes; the
// resolver produces the others when it reads a reference body.
struct ScanError {
  enum class Code : std::uint8_t { Unterminated, EmptyRef, Nested, EmptyEnvName, EmptySegment, BadIndex };
  Code code = Code::EmptyRef;
  std::size_t offset = 0;  // Unterminated: byte offset of the `$` of the open `${`
  std::string body;        // Nested, EmptySegment, BadIndex: the reference body

  std::string message() const;
  bool operator==(const ScanError&) const = default;
};

// One piece of a scanned string. `text` points into the scanned input (an
// escape `$$` gives the first `$`) and lives no longer than it.
struct Piece {
  enum class Kind : std::uint8_t { Literal, Reference, Malformed };
  Kind kind = Kind::Literal;
  std::string_view text;  // Literal: the text; Reference: the body; Malformed: the raw text
  ScanError error;        // Malformed only

  bool operator==(const Piece&) const = default;
};

// Pulls the pieces of a string one at a time, so that a caller can stop after a
// reference and later continue from `position()` with a new scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view text, std::size_t from = 0) noexcept
      : text_(text), pending_(from), search_(from), seen_dollar_(from > 0) {}

  // The next piece, or false at the end of the text.
  bool next(Piece& piece);
  // Where scanning continues. Right after a Reference piece, a scanner started
  // here yields exactly the pieces this one would.
  std::size_t position() const noexcept { return search_; }

 private:
  bool emit_pending(Piece& piece, std::size_t end) noexcept;

  std::string_view text_;
  std::size_t pending_;  // start of literal text not yet emitted
  std::size_t search_;   // where the search for the next `$` starts
  bool seen_dollar_;  // a text without any `$` has no pieces at all
  bool done_ = false;
  bool queued_ = false;  // `queue_` follows the piece just returned
  Piece queue_;
};

// All pieces of `text` in order. A text without `$` gives no pieces and costs
// one search and no allocation.
std::vector<Piece> scan(std::string_view text);

}  // namespace velm
