// Regular expressions of JSON Schema's `pattern`: compiled once, searched in time linear in the text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velm::schema {

// A compiled pattern. Copies share one immutable program, so a Regex is cheap to
// copy and safe to search from several threads at once.
class Regex {
 public:
  // Compiles an ECMA-262 pattern as `pattern` and `patternProperties` use it: the
  // pattern and the texts are UTF-8, and classes, escapes and `.` work on code
  // points (the `u` flag's syntax and meaning). Lookahead and lookbehind are
  // supported; backreferences are refused. On failure the text says what is wrong
  // and where ("... at byte N" of the pattern).
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // Whether `pattern` is well formed in the same dialect, including what
  // compile() refuses only as beyond this matcher: backreferences to groups that
  // exist, counts and sizes past its caps. This is `format: regex`.
  static bool is_valid(std::string_view pattern);

  // Unanchored search: true when the pattern matches anywhere in `text`. Time is
  // linear in the text (times the size of the pattern). A byte that does not
  // start a valid UTF-8 sequence is read as U+FFFD, one byte at a time.
  bool search(std::string_view text) const;

  // The pattern as it was given.
  const std::string& pattern() const noexcept;

  struct Program;

 private:
  explicit Regex(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace velm::schema
