/*
 * Tests the scanner that splits a text into literal, reference and malformed pieces. A local
 * helper prints a piece list compactly so that table cases can state the expected split as one
 * string. Other tests check that pieces borrow their text from the input, and how each error code
 * formats its message. A randomized test joins the pieces back into the text and checks that the
 * incremental `Scanner`, when restarted from its `position()` after a reference, yields the same
 * pieces as the one-shot `scan`.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/interp/scan.hpp"

namespace velm {
namespace {

// Pieces written compactly: L(text), R(body), M(raw) with the error's message.
std::string describe(const std::vector<Piece>& pieces) {
  // Pieces are separated by single spaces added only between them, so an empty piece list prints
  // as "", which is how the tables state that no pieces were produced.
  std::string out;
  for (const Piece& p : pieces) {
    if (!out.empty()) out += ' ';
    switch (p.kind) {
      case Piece::Kind::Literal: out += "L(" + std::string(p.text) + ")"; break;
      case Piece::Kind::Reference: out += "R(" + std::string(p.text) + ")"; break;
      // Malformed pieces show both their raw text and the error message, so a table entry checks
      // both the extent of the bad span and the wording.
      case Piece::Kind::Malformed: out += "M(" + std::string(p.text) + "|" + p.error.message() + ")"; break;
    }
  }
  return out;
}

TEST(Scan, SplitsTextIntoPieces) {
  struct Case {
    const char* text;
    const char* pieces;
  };
  // The cases show the rules. Text without `$` yields no pieces at all, not one literal. A lone or
  // trailing `$` stays literal. `$$` gives its own `L($)` piece. A nested `${` ends the malformed
  // span at the first `}`, so in "${a${b}}" the last `}` is a separate literal. Offsets are in
  // bytes: in "\xC3\xA9${x" the two-byte character puts `${` at offset 2.
  const Case cases[] = {
      {"", ""},
      {"hello", ""},
      {"USD $5", "L(USD $5)"},
      {"a$", "L(a$)"},
      {"$", "L($)"},
      {"${a}", "R(a)"},
      {"x${a.b[0]}y", "L(x) R(a.b[0]) L(y)"},
      {"${a}${b}", "R(a) R(b)"},
      {"${ a }", "R( a )"},
      {"${a:b $ {}", "R(a:b $ {)"},
      {"$${NOT_A_REF}", "L($) L({NOT_A_REF})"},
      {"$$$", "L($) L($)"},
      {"a$$b", "L(a) L($) L(b)"},
      {"$$${a}", "L($) R(a)"},
      {"${}", "M(${}|empty reference `${}`)"},
      {"${}${a}", "M(${}|empty reference `${}`) R(a)"},
      {"ab${cd", "L(ab) M(${cd|unterminated `${` at offset 2)"},
      {"${a}${", "R(a) M(${|unterminated `${` at offset 4)"},
      {"${a ${b}", "M(${a ${b}|nested `${` in `${a ${b}`)"},
      {"\xC3\xA9${x", "L(\xC3\xA9) M(${x|unterminated `${` at offset 2)"},
      {"${a${b}}", "M(${a${b}|nested `${` in `${a${b}`) L(})"},
      {"${${}", "M(${${}|nested `${` in `${${}`)"},
      {"x${}y${z}w${", "L(x) M(${}|empty reference `${}`) L(y) R(z) L(w) M(${|unterminated `${` at offset 10)"},
      {"${a} ${b", "R(a) L( ) M(${b|unterminated `${` at offset 5)"},
      {"}{$}", "L(}{$})"},
  };
  // Streaming the input names the failing case, since the loop would otherwise report only the
  // mismatched strings.
  for (const Case& c : cases) EXPECT_EQ(describe(scan(c.text)), c.pieces) << c.text;
}

TEST(Scan, PiecesPointIntoTheInput) {
  // Each piece's text must lie within the input's buffer, so pieces point into the text they were
  // scanned from, and the caller's string has to outlive them.
  const std::string text = "ab${cd}$$e";
  for (const Piece& p : scan(text)) {
    EXPECT_GE(p.text.data(), text.data());
    EXPECT_LE(p.text.data() + p.text.size(), text.data() + text.size());
  }
  const auto pieces = scan("${a${b}");
  ASSERT_EQ(pieces.size(), 1u);
  // A nested error records offset 0 and only the body between `${` and the first `}`; the message
  // adds the `${...}` wrapping back.
  EXPECT_EQ(pieces[0].error, (ScanError{ScanError::Code::Nested, 0, "a${b"}));
}

TEST(Scan, ErrorMessages) {
  using Code = ScanError::Code;
  struct Case {
    ScanError error;
    const char* message;
  };
  const Case cases[] = {
      {{Code::Unterminated, 17, {}}, "unterminated `${` at offset 17"},
      {{Code::EmptyRef, 0, {}}, "empty reference `${}`"},
      {{Code::Nested, 0, "a${b"}, "nested `${` in `${a${b}`"},
      {{Code::EmptyEnvName, 0, {}}, "empty variable name in `${env:}`"},
      {{Code::EmptySegment, 0, "a..b"}, "empty segment in reference `${a..b}`"},
      {{Code::BadIndex, 0, "xs[one]"}, "malformed index in reference `${xs[one]}`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// A text with a `$` joins back from its pieces with each `$$` turned into `$`, and
// a scanner restarted after any reference yields the same remaining pieces.
TEST(Scan, RandomTextsRoundTripAndResume) {
  // A fixed seed keeps the 20000 random texts the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  const char alphabet[] = {'$', '{', '}', 'a', '.'};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Lengths 0 to 11 are drawn over an alphabet of the grammar's three special characters plus
    // filler, which makes `$$`, `${`, empty and unclosed references frequent.
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % sizeof alphabet];

    const std::vector<Piece> pieces = scan(text);
    if (text.find('$') == std::string::npos) {
      ASSERT_TRUE(pieces.empty()) << text;
      continue;
    }
    std::string joined;
    for (const Piece& p : pieces) {
      // A reference's text is only its body, so `${` and `}` are put back. Literal and malformed
      // pieces keep their raw text.
      if (p.kind == Piece::Kind::Reference) joined += "${" + std::string(p.text) + "}";
      else joined += p.text;
    }
    std::string unescaped;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Mirror of the escape rule: `$$` is one `$`, except inside `${...}`.
      if (text.compare(i, 2, "${") == 0) {
        // An unclosed `${` takes the rest of the text, and a closed one runs through its `}`, with
        // no `$$` collapsing inside. For example, "$${a}" becomes "${a}" because the first pair is
        // seen as `$$` before `${`.
        std::size_t close = text.find('}', i + 2);
        std::size_t end = close == std::string::npos ? text.size() : close + 1;
        unescaped += text.substr(i, end - i);
        // This lands on `end - 1` because the loop's `++i` then moves to `end`.
        i = end - 1;
      } else if (text.compare(i, 2, "$$") == 0) {
        unescaped += '$';
        ++i;
      } else {
        unescaped += text[i];
      }
    }
    ASSERT_EQ(joined, unescaped) << text;

    Scanner scanner(text);
    Piece p;
    for (std::size_t i = 0; scanner.next(p); ++i) {
      ASSERT_EQ(p, pieces[i]) << text;
      if (p.kind != Piece::Kind::Reference) continue;
      // The new scanner resumes at the offset just past the reference. Each piece it yields must
      // equal the one-shot piece at the matching index, and it must not run past the end of that
      // list.
      Scanner resumed(text, scanner.position());
      Piece q;
      for (std::size_t j = i + 1; resumed.next(q); ++j) {
        ASSERT_LT(j, pieces.size()) << text;
        ASSERT_EQ(q, pieces[j]) << text;
      }
    }
  }
}

}  // namespace
}  // namespace velm
