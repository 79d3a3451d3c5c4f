/*
 * Splits one string into pieces on demand: next() finds each `$` with memchr and leaves a `$` not
 * followed by `{` or `$` in the pending literal text. On `$$` or `${` it first returns any literal
 * text before it and holds the found piece in `queue_` for the following call. An unterminated
 * `${` ends the scan. ScanError::message builds its text from a table indexed by the error code.
 */
#include "core/interp/scan.hpp"

#include <cstring>
#include <utility>

namespace velm {

namespace {

enum class Field : std::uint8_t { None, Offset, Body };

struct MessageText {
  const char* before;
  Field field;
  const char* after;
};

// Indexed by ScanError::Code.
constexpr MessageText kMessages[] = {
    {"unterminated `${` at offset ", Field::Offset, ""},
    {"empty reference `${}`", Field::None, ""},
    {"nested `${` in `${", Field::Body, "}`"},
    {"empty variable name in `${env:}`", Field::None, ""},
    {"empty segment in reference `${", Field::Body, "}`"},
    {"malformed index in reference `${", Field::Body, "}`"},
};

}  // namespace

// The table's rows follow the order of ScanError::Code, and only the field named by the row is
// spliced in.
std::string ScanError::message() const {
  const MessageText& m = kMessages[static_cast<std::size_t>(code)];
  std::string text = m.before;
  if (m.field == Field::Offset) text += std::to_string(offset);
  if (m.field == Field::Body) text += body;
  text += m.after;
  return text;
}

// Returns false for an empty span, so two adjacent references give no empty literal between them.
bool Scanner::emit_pending(Piece& piece, std::size_t end) noexcept {
  if (pending_ >= end) return false;
  piece.kind = Piece::Kind::Literal;
  piece.text = text_.substr(pending_, end - pending_);
  piece.error = ScanError{};
  return true;
}

bool Scanner::next(Piece& piece) {
  if (queued_) {
    queued_ = false;
    piece = std::move(queue_);
    return true;
  }
  const char* base = text_.data();
  const std::size_t size = text_.size();
  while (!done_) {
    const void* hit = search_ < size ? std::memchr(base + search_, '$', size - search_) : nullptr;
    if (hit == nullptr) {
      done_ = true;
      // A text with no `$` yields nothing at all; otherwise the remaining tail becomes a final
      // literal, if it is not empty.
      return seen_dollar_ && emit_pending(piece, size);
    }
    seen_dollar_ = true;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    const char follower = at + 1 < size ? base[at + 1] : '\0';
    if (at + 1 >= size || (follower != '{' && follower != '$')) {
      search_ = at + 1;  // an ordinary `$`: stays in the pending text
      continue;
    }

    Piece found;
    std::size_t resume;
    // An escape: "a$$b" gives the literals "a", "$" and "b".
    if (follower == '$') {
      found.text = text_.substr(at, 1);
      resume = at + 2;
    } else {
      // With no `}` left, the rest of the text from the `$` is one malformed piece and scanning
      // ends.
      const void* close = std::memchr(base + at + 2, '}', size - at - 2);
      if (close == nullptr) {
        found.kind = Piece::Kind::Malformed;
        found.text = text_.substr(at);
        found.error.code = ScanError::Code::Unterminated;
        found.error.offset = at;
        done_ = true;
        resume = size;
      } else {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(close) - base);
        const std::string_view body = text_.substr(at + 2, end - at - 2);
        if (body.empty()) {
          found.kind = Piece::Kind::Malformed;
          found.text = text_.substr(at, 3);
          found.error.code = ScanError::Code::EmptyRef;
        } else if (body.find("${") != std::string_view::npos) {
          found.kind = Piece::Kind::Malformed;
          found.text = text_.substr(at, end - at + 1);
          found.error.code = ScanError::Code::Nested;
          found.error.body = std::string(body);
        } else {
          found.kind = Piece::Kind::Reference;
          found.text = body;
        }
        resume = end + 1;
      }
    }

    // Pending literal text goes out first and the found piece then waits in the queue, so each
    // call returns exactly one piece.
    const bool literal_first = emit_pending(piece, at);
    pending_ = search_ = resume;
    if (literal_first) {
      queue_ = std::move(found);
      queued_ = true;
    } else {
      piece = std::move(found);
    }
    return true;
  }
  return false;
}

std::vector<Piece> scan(std::string_view text) {
  std::vector<Piece> pieces;
  Scanner scanner(text);
  Piece piece;
  while (scanner.next(piece)) pieces.push_back(piece);
  return pieces;
}

}  // namespace velm
