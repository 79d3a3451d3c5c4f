// TOML 1.1.0 text form of a Value: a one-pass reader with framed errors and the section-laying writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace velm {

class KeySpots;

// Tables, arrays and inline tables nest at most this deep in a document read from
// TOML, the top-level table counting as level 1.
inline constexpr std::size_t kTomlMaxDepth = 128;

// The reader's faults. Each has a fixed description and, for most, the list of
// what would have been valid there; see toml.cpp for the texts.
enum class TomlFault : std::uint8_t {
  // layout
  UnexpectedContent,
  KeyWithoutEquals,
  UnexpectedAfterKey,
  MissingValue,
  InvalidValue,
  LoneCarriageReturn,
  ControlInComment,
  InvalidUtf8,
  NestingTooDeep,
  // keys and headers
  InvalidKey,
  MultilineKey,
  UnclosedHeader,
  UnclosedArrayHeader,
  // arrays and inline tables
  UnclosedArray,
  ArraySeparator,
  MissingArrayValue,
  UnclosedInlineTable,
  InlineTableSeparator,
  MissingInlineKey,
  // strings
  UnclosedBasicString,
  UnclosedLiteralString,
  UnclosedMultilineBasicString,
  UnclosedMultilineLiteralString,
  ControlInString,
  InvalidEscape,
  InvalidHexEscape,
  InvalidCodePoint,
  QuoteRun,
  // numbers and booleans
  InvalidNumber,
  LeadingZero,
  SignedRadix,
  RedundantSign,
  MisplacedUnderscore,
  MissingFraction,
  MissingExponent,
  InvalidHexDigit,
  InvalidOctalDigit,
  InvalidBinaryDigit,
  IntegerOutOfRange,
  FloatOutOfRange,
  InvalidDatetime,  // the date-time part itself is named in the error's description
  // definitions
  DuplicateKey,
  DuplicateTable,
  TableDefinedByDottedKeys,
  DottedKeysIntoHeaderTable,
  ExtendInlineTable,
  ExtendStaticArray,
  NotATable,
  TableHeaderOnArray,
  ArrayHeaderOnTable,
};

// A reader error, framed for display:
//   TOML parse error at line L, column C
//   <gutter>
//   L | <source line>
//   <gutter> <marker>
//   <description>
struct TomlSyntaxError {
  TomlFault fault;
  std::size_t line;         // 1-based
  std::size_t column;       // 1-based, in characters from the start of the line
  std::size_t marker_column;  // characters of source_line before the first ^
  std::size_t marker_width;   // ^ marks: the span's bytes, widened by its escapes; at least 1
  // The line without its line ending, control characters escaped; a long line
  // is cut to a window around the fault, with "..." where it was cut.
  std::string source_line;
  std::string description;  // "duplicate key", "invalid month, expected month between 01 and 12"

  std::string message() const;
};

// The fault's fixed text with its expected alternatives, e.g.
// "unclosed array, expected `,`, `]`".
std::string toml_fault_text(TomlFault fault);

// Reads a whole TOML document; the result is always an Object. A leading UTF-8
// byte order mark is skipped. Every integer is an Int, every date-time a Datetime
// holding its canonical text.
std::expected<Value, TomlSyntaxError> read_toml(std::string_view text);
// read_toml that also records where the keys of the document's tables stand
// (see KeySpots), the tables inside arrays included. Null `spots` records
// nothing; on a syntax error `spots` is left as it was.
std::expected<Value, TomlSyntaxError> read_toml(std::string_view text, KeySpots* spots);

// Lays `doc` out as TOML. `doc` must have passed the TOML output check: its top
// level is an Object, and it holds no Null, no UInt and no Datetime whose text does
// not parse. Anything else is an internal fault: it asserts in debug builds and
// otherwise stops writing there (nothing for a top level that is not an Object)
// rather than crashing. `pretty` only changes how arrays of two or more elements
// are laid out.
std::string write_toml(const Value& doc, bool pretty);
void write_toml(std::string& out, const Value& doc, bool pretty);
// Writes `doc` unless it holds a null, an integer above the signed 64-bit range or
// a date-time that does not parse; then returns false, and `out` holds an
// unfinished text. Lets the output stage check and write in one walk.
bool write_toml_checked(std::string& out, const Value& doc, bool pretty);

}  // namespace velm
