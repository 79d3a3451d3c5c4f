// Regular expressions of `pattern` and the `format` checks on arbitrary bytes:
// the input is a pattern, a NUL byte and a text (or one text used as both). A
// refused pattern must say where, at a byte inside it; an accepted one must give
// the same verdict by each of the matcher's walks: the deterministic one with its
// cache warm or cold, the plain one (forced by a lookbehind that always holds),
// and the tables of a lookahead and of a lookbehind that hold the whole pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/schema/format.hpp"
#include "core/schema/idna.hpp"
#include "core/schema/regex.hpp"

namespace {

using velm::schema::Regex;

void check(bool ok) {
  if (!ok) std::abort();
}

// The verdict of `pattern` wrapped as `before` + pattern + `after`, when the
// wrapped form compiles (it may pass a nesting or lookaround limit).
void same_when_wrapped(std::string_view pattern, const char* before, const char* after, std::string_view text,
                       bool expected) {
  auto wrapped = Regex::compile(std::string(before) + std::string(pattern) + after);
  if (wrapped) check(wrapped->search(text) == expected);
}

constexpr const char* kFormats[] = {"date-time", "date", "time", "duration", "email", "idn-email",
                                    "hostname", "idn-hostname", "ipv4", "ipv6", "uri", "uri-reference",
                                    "iri", "iri-reference", "uri-template", "uuid", "json-pointer",
                                    "relative-json-pointer"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\0');
  std::string_view pattern = input.substr(0, cut);
  std::string_view text = cut == std::string_view::npos ? input : input.substr(cut + 1);

  auto regex = Regex::compile(pattern);
  // What compiles is well formed; what is well formed compiles unless it is
  // beyond the matcher.
  bool well_formed = velm::schema::check_format("regex", pattern) == velm::schema::FormatCheck::Valid;
  check(!regex.has_value() || well_formed);
  if (!regex && well_formed) {
    const std::string& e = regex.error();
    check(e.starts_with("backreferences are not supported") || e.starts_with("repetition count above") ||
          e.starts_with("the pattern is too large") || e.starts_with("more than 32 lookarounds"));
  }
  if (!regex) {
    const std::string& e = regex.error();
    std::size_t at = e.rfind(" at byte ");
    check(at != std::string::npos && at > 0);
    check(std::strtoull(e.c_str() + at + 9, nullptr, 10) <= pattern.size());
  } else {
    bool found = regex->search(text);
    check(regex->search(text) == found);  // now from a warm cache
    Regex fresh = *Regex::compile(pattern);
    check(fresh.search("") == regex->search(""));
    check(fresh.search(text) == found);
    same_when_wrapped(pattern, "(?:", ")(?<=[^]*)", text, found);
    same_when_wrapped(pattern, "(?=", ")", text, found);
    same_when_wrapped(pattern, "(?<=", ")", text, found);
  }

  for (const char* format : kFormats) {
    check(velm::schema::check_format(format, text) != velm::schema::FormatCheck::Unknown);
  }
  if (auto decoded = velm::schema::idna::punycode_decode(text)) {
    auto encoded = velm::schema::idna::punycode_encode(*decoded);
    check(encoded.has_value());
    check(velm::schema::idna::punycode_decode(*encoded) == decoded);
  }
  return 0;
}
