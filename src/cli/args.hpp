// The argument table of the `velm` command and the parser built from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inline_layer.hpp"
#include "core/load.hpp"
#include "core/path.hpp"

namespace velm::cli {

enum class ArgId { Files, InputFormat, Set, Shallow, Format, NullAs, Interpolate, Strict, Compact, ShowOrigin, Explain,
                   Schema, SchemaFormats, Help, Version };

// One row of the argument table: everything the parser and both help screens need.
struct ArgDef {
  ArgId id;
  const char* long_name;   // without the dashes; null for the positional FILE
  char short_name;         // 0 when there is none
  const char* value_name;  // null for flags
  bool repeatable;
  bool format_values;      // takes "json" or "toml"
  const char* help;        // one-line help
  const char* long_help;   // null when the one-line help serves both screens
};

// In the order of the help listing; the parser's own -h and -V come last.
extern const std::vector<ArgDef> kArgs;

struct Cli {
  std::vector<std::string> files;
  std::optional<Format> input_format;
  std::vector<InlineAssignment> set;
  bool shallow = false;
  std::optional<Format> format;
  std::optional<std::string> null_as;
  bool interpolate = false;
  bool strict = false;
  bool compact = false;
  // Origins instead of the document.
  bool show_origin = false;
  std::vector<Path> explain;
  std::vector<std::string> set_texts;  // the --set arguments as given, naming their layers
  // The final document checked against a JSON Schema.
  std::optional<std::string> schema;
  bool schema_formats = false;
};

// An argument error: the message, suggestion lines and whether the usage line follows.
struct ArgError {
  std::string message;
  std::vector<std::string> tips;
  bool show_usage = false;
};

// What parsing ends with: the record, a request for a screen, or an argument error.
struct ParseResult {
  enum class Kind { Run, ShortHelp, LongHelp, Version, Error } kind = Kind::Run;
  Cli cli;
  ArgError error;
};

// `args` excludes the program path.
ParseResult parse_arguments(const std::vector<std::string>& args);

// The error report for stderr: "error: ...", tips, usage, and the pointer to --help.
std::string format_arg_error(const ArgError& error, std::string_view program, bool styled);

// The help screens and the usage line, plain or styled for a terminal.
std::string help_screen(bool long_screen, std::string_view program, bool styled);
std::string usage_line(std::string_view program, bool styled);
std::string version_line();

}  // namespace velm::cli
