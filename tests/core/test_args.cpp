/*
 * Checks the command-line parser by rendering each parse result as one line of text and comparing
 * it against the expected line for a table of argument lists. The `parsed` helper turns a result
 * into that line: help, version and errors return at once, while a run record lists files,
 * formats, `--set` texts, `--null-as`, `--explain` paths and flags in a fixed order. One test then
 * covers every accepted spelling of each option, plus the refused ones with their exact messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "core/path.hpp"

namespace velm::cli {
namespace {

// The record a parse produced, as one line, or "error: " and its message.
std::string parsed(const std::vector<std::string>& args) {
  // Only the Run kind falls through the switch. Every other kind returns a fixed word or the error
  // message, so the record fields are read only after a successful parse.
  ParseResult r = parse_arguments(args);
  switch (r.kind) {
    case ParseResult::Kind::ShortHelp: return "short help";
    case ParseResult::Kind::LongHelp: return "long help";
    case ParseResult::Kind::Version: return "version";
    case ParseResult::Kind::Error: return "error: " + r.error.message;
    case ParseResult::Kind::Run: break;
  }
  const Cli& c = r.cli;
  // An unset format prints as "-". This keeps "not given" apart from an explicit json or toml,
  // e.g. `--input-format toml` alone gives "in=toml out=-".
  auto format = [](std::optional<Format> f) { return !f ? "-" : *f == Format::Json ? "json" : "toml"; };
  std::string out = "files[";
  // A comma goes before an item only when the text does not already end in '['. So
  // ["a.json","b.toml"] becomes "files[a.json,b.toml]" with no leading comma.
  for (const std::string& f : c.files) out += (out.back() == '[' ? "" : ",") + f;
  out += "] in=" + std::string(format(c.input_format)) + " out=" + format(c.format);
  if (!c.set_texts.empty()) {
    out += " set[";
    for (const std::string& s : c.set_texts) out += (out.back() == '[' ? "" : ",") + s;
    out += "]";
  }
  // The presence of the optional decides whether this is printed, not its contents. So
  // `--null-as=` yields "null-as=" with an empty value, distinct from the option being absent.
  if (c.null_as) out += " null-as=" + *c.null_as;
  if (!c.explain.empty()) {
    out += " explain[";
    for (const Path& p : c.explain) out += (out.back() == '[' ? "" : ",") + display_path(p);
    out += "]";
  }
  // Flags are appended in this fixed order whatever order they were given in. The expected records
  // therefore always list them as shallow, interpolate, strict, compact, show-origin.
  for (auto [on, name] : {std::pair{c.shallow, " shallow"}, {c.interpolate, " interpolate"}, {c.strict, " strict"},
                          {c.compact, " compact"}, {c.show_origin, " show-origin"}}) {
    if (on) out += name;
  }
  return out;
}

// Every accepted spelling of every option, each with a value that would show a
// stray character: the value after a space, after "=", and (for -f, the one
// short option with a value) attached.
TEST(Arguments, EverySpellingOfEachOption) {
  struct Case {
    std::vector<std::string> args;
    const char* record;
  };
  const Case cases[] = {
      {{}, "files[] in=- out=-"},
      {{"a.json", "b.toml"}, "files[a.json,b.toml] in=- out=-"},
      {{"-f", "toml"}, "files[] in=- out=toml"},
      {{"-f=toml"}, "files[] in=- out=toml"},
      {{"-ftoml"}, "files[] in=- out=toml"},
      {{"--format", "toml"}, "files[] in=- out=toml"},
      {{"--format=toml"}, "files[] in=- out=toml"},
      {{"-f", "json"}, "files[] in=- out=json"},
      {{"--input-format", "toml"}, "files[] in=toml out=-"},
      {{"--input-format=toml"}, "files[] in=toml out=-"},
      {{"--set", "a.b=1"}, "files[] in=- out=- set[a.b=1]"},
      {{"--set=a.b=1"}, "files[] in=- out=- set[a.b=1]"},
      {{"--set", "a==", "--set=b=="}, "files[] in=- out=- set[a==,b==]"},
      {{"--null-as", "none"}, "files[] in=- out=- null-as=none"},
      {{"--null-as=none"}, "files[] in=- out=- null-as=none"},
      {{"--null-as="}, "files[] in=- out=- null-as="},
      {{"--null-as=-x"}, "files[] in=- out=- null-as=-x"},
      {{"--null-as", "-"}, "files[] in=- out=- null-as=-"},
      {{"--explain", "a.b"}, "files[] in=- out=- explain[a.b]"},
      {{"--explain=a[0]", "--explain", "c"}, "files[] in=- out=- explain[a[0],c]"},
      {{"--shallow", "--interpolate", "--strict", "--compact", "--show-origin"},
       "files[] in=- out=- shallow interpolate strict compact show-origin"},
      // "-" is a file; after "--" everything is.
      {{"-", "--", "-f", "--strict", "--"}, "files[-,-f,--strict,--] in=- out=-"},
      {{"-h"}, "short help"},
      {{"--help"}, "long help"},
      {{"--help", "--bogus"}, "long help"},
      {{"-V"}, "version"},
      {{"--version"}, "version"},
      // Refused spellings.
      {{"-f=xml"}, "error: invalid value 'xml' for '--format <FORMAT>'\n  [possible values: json, toml]"},
      {{"-f==toml"}, "error: invalid value '=toml' for '--format <FORMAT>'\n  [possible values: json, toml]"},
      {{"--format=TOML"}, "error: invalid value 'TOML' for '--format <FORMAT>'\n  [possible values: json, toml]"},
      {{"--strict=yes"}, "error: unexpected value 'yes' for '--strict' found; no more were expected"},
      {{"-f"}, "error: a value is required for '--format <FORMAT>' but none was supplied\n  "
               "[possible values: json, toml]"},
      {{"--null-as", "--strict"}, "error: a value is required for '--null-as <STRING>' but none was supplied"},
      {{"-f", "json", "--format=toml"}, "error: the argument '--format <FORMAT>' cannot be used multiple times"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"--sett=a=1"}, "error: unexpected argument '--sett=a=1' found"},
  };
  // Each argument is prefixed with a space, e.g. {"-f","toml"} becomes " -f toml". A failure then
  // names the command line as "velm -f toml".
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += " " + a;
    EXPECT_EQ(parsed(c.args), c.record) << "velm" << args;
  }
}

}  // namespace
}  // namespace velm::cli
