/*
 * Turns the argument vector into a ParseResult and renders the help, usage, version and error
 * screens from a single option table, kArgs, so both sides list the same options. Parser walks the
 * arguments once, left to right, and stops at the first help or version request or the first
 * error; otherwise it fills the Cli held in its result. Short clusters, "--name=value" and a value
 * in the next argument all lead into take, which applies the table's rules (flag or value,
 * repeatable, format names) and records the setting. Screens can be styled with terminal escapes,
 * and column alignment is computed from entry_width rather than from the styled strings.
 */
#include "cli/args.hpp"

#include <algorithm>

#include "core/origin/origin_path.hpp"
#include "core/utf8.hpp"
#include "core/visible.hpp"

namespace velm::cli {

namespace {

// The short help screen opens with kAbout and the long one with kLongAbout; both are written
// verbatim, without styling or indent.
constexpr const char* kAbout = "Merge layered configuration files and print the result";

constexpr const char* kLongAbout = R"(Merge layered configuration files and print the result.

Files are layers, merged left to right in argument order. JSON and TOML may be
mixed freely. Exactly one document goes to stdout.

  velm base.toml prod.toml
  velm base.json - --input-format json          # stdin as a layer
  velm defaults.json --set server.port=8080 -f toml
  velm base.toml prod.toml --shallow            # top-level keys only

Objects merge key by key, recursively. Arrays, scalars and null all replace
wholesale — null is an ordinary value that overwrites, not a delete
instruction. This is jq's `a * b`; --shallow gives jq's `a + b`.)";

// Each long text below replaces its option's one-line help on the long screen only, where
// append_indented puts ten spaces in front of every line, blank ones included.
constexpr const char* kInputFormatLong = R"(Treat every input as this format, overriding extension inference.

Required for `-`, which has no extension. Note that it applies to all inputs,
not only stdin, so it cannot be used to mix a stdin layer of one format with
files of another.)";

constexpr const char* kSetLong = R"(Inline terminal layer, applied after all files. Repeatable; multiple --set apply
left to right.

The value is parsed as JSON, falling back to a string when that fails:

  port=8080       -> 8080     (number)
  debug=true      -> true     (bool)
  name=foo        -> "foo"    (not valid JSON, so a string)
  proxy=null      -> null     (an error under -f toml, like any other null)
  tags=["a","b"]  -> array
  tags=[a,b]      -> "[a,b]"  (not valid JSON, so a string)

Sharp edge: version=1.0 is the number 1.0, not the string "1.0". Force a string
by quoting into JSON: --set version='"1.0"'.

Dotted paths nest, so keys containing a literal dot are not addressable from
--set; use a file. Brackets name array elements only in ${...} references, so
--set 'a[0]=1' is an error rather than a write into an array or to a key
literally spelled a[0]; only a file can carry either.)";

constexpr const char* kShallowLong = R"(Merge top-level keys only, replacing each value whole.

The default is a deep merge, like jq's `a * b`: objects recurse key by key.
--shallow is jq's `a + b`: a later layer's value for a top-level key replaces
the earlier one entirely, so keys it omits are dropped:

  velm base.toml prod.toml --shallow    # [db] is prod's [db], entirely

Arrays replace wholesale either way; nothing is ever concatenated.

This applies to --set layers too, which are ordinary layers: --shallow
--set db.host=x leaves db with nothing but host.)";

constexpr const char* kNullAsLong = R"(Write this string in place of null when emitting TOML.

TOML has no null, so a null reaching TOML output is an error by default. This
substitutes a value of your choosing instead:

  velm base.toml override.json -f toml --null-as=none

It applies to TOML output only. JSON can hold a null, so under -f json the flag
has nothing to rescue and is ignored rather than corrupting a document that was
never in trouble.

The substitution writes a value that appeared in none of the inputs, which is
why it is opt-in and why the string is yours to pick. It also applies inside
arrays, where a null cannot simply be dropped without shifting every index
after it.)";

constexpr const char* kInterpolateLong = R"(Resolve ${key.path} and ${env:VAR} references in the merged document.

Opt-in, and off by default. velm sits upstream of tools whose own syntax is
${...} — compose files, GitHub Actions workflows, Helm charts, systemd units —
so eating those without being asked would be silent corruption. Off, the output
is exactly what it is today.

The pass runs once, on the merged document, never per layer:

  root     = "/srv"
  data_dir = "${root}/data"    -> "/srv/data"
  port     = "${env:PORT}"     -> 8080  (a number, not a string)
  url      = "x:${env:PORT}"   -> "x:8080"
  literal  = "$${NOT_A_REF}"   -> "${NOT_A_REF}"

A reference that is the *whole* string takes the referent's value and type, so
${port} can yield a number, an array or a table. A reference *embedded* in text
stringifies; an object or array has no format-independent spelling there, so it
is an error rather than a guess. An environment variable is spliced as raw text
when embedded and typed like --set's right-hand side when it is the whole
string.

$$ is a literal $. A $ followed by anything else is ordinary text, so `USD $5`
needs no escaping.

Document references resolve transitively and in any order; environment values
are terminal and are never re-scanned. Cycles are an error.

`env:` is a reserved prefix, matched literally: ${a:b} is the ordinary key
`a:b`, and only keys that literally begin `env:` are unaddressable.

A reference may read an array element — ${servers[0].host} — with all the same
rules: whole-string it takes the element's value and type, embedded it
stringifies. Brackets are part of the grammar, so a key literally spelled
`a[0]` cannot be addressed by a reference or written by --set, exactly as a
key containing a literal dot never could; only a file can carry one.

An unset variable or a missing key is an error naming every offender, never
passed through as literal text.)";

constexpr const char* kShowOriginLong = R"(Print where each value was set instead of the document.

One line per leaf of the merged document (any value but a non-empty object,
so an array is one leaf), in document order: where the value was set, a tab,
its path, " = " and the value as compact JSON:

  $ velm base.toml prod.toml --set server.debug=true --show-origin
  base.toml:2:1	server.host = "db.local"
  prod.toml:3:1	server.port = 8443
  --set server.debug=true	server.debug = true

A file names FILE:LINE:COLUMN of the key that set the value (stdin is
<stdin>); a --set layer names its argument. With --interpolate, a value built
from references adds " via " and each reference's target with its own origin
(an environment variable as env:NAME). The merge runs as usual, with the same
errors; no document is written.)";

constexpr const char* kExplainLong = R"(Print the history of the value at KEY.PATH through the layers. Repeatable.

Newest first, every layer that set the path, or replaced it by setting an
ancestor to something else (or under --shallow its top-level key), with where
and to what; the layer whose value the merged document holds is marked:

  $ velm base.toml prod.toml --explain server.port
  server.port = 8443
    prod.toml:3:1  sets 8443  (holds)
    base.toml:4:1  sets 8080

With --interpolate, the references that built the value follow, down to where
each target was set. KEY.PATH is written as in ${...} references, so
servers[0] names an array element, whose history is that of the array. A path
that is not in the merged document is an error naming the nearest ones.)";

constexpr const char* kSchemaLong = R"(Check the final document against the JSON Schema in FILE (JSON or TOML).

The document is checked as it would be written: after the --set layers, and
after --interpolate when given. A document that passes is written as without
--schema; one that does not writes nothing and fails with one entry per
violation, in document order: the value's path, where it was set (as
--show-origin writes it), the failing keyword's place in the schema and what
was expected:

  $ velm base.toml prod.toml --schema schema.json
  error: the merged document does not match the schema: 1 violation
    server.port: 70000 is greater than the maximum 65535
      origin: prod.toml:3:1
      schema: schema.json#/properties/server/properties/port/maximum

Drafts 2020-12 (the default), 2019-09 and 7 are understood, chosen by $schema.
A relative $ref reads the file it names beside FILE; no reference reaches the
network.)";

constexpr const char* kSchemaFormatsLong = R"(Make the schema's `format` keywords assertions instead of annotations.

The common formats are checked (date-time, date, time, duration, email,
hostname, ipv4, ipv6, uri, uri-reference, uuid, regex, json-pointer, ...);
formats velm does not know pass. Needs --schema.)";

// Added after the help of every entry marked for format values, and after the message when such an
// option's value is absent or is neither name.
constexpr const char* kPossibleValues = "[possible values: json, toml]";

}  // namespace

// One entry per option, in the order the help screens list them and in which nearest_option breaks
// ties. Reading the values in order: id, long name (null only for the positional FILE entry),
// short letter (0 for none), value name (null for a flag), repeatable, value is json or toml,
// one-line help, and long help (null to reuse the one-line text).
const std::vector<ArgDef> kArgs = {
    {ArgId::Files, nullptr, 0, "FILE", true, false, "Files to merge as layers; `-` reads stdin", nullptr},
    {ArgId::InputFormat, "input-format", 0, "FORMAT", false, true,
     "Treat every input as this format; required for `-`", kInputFormatLong},
    {ArgId::Set, "set", 0, "KEY.PATH=VALUE", true, false, "Inline terminal layer, applied after all files",
     kSetLong},
    {ArgId::Shallow, "shallow", 0, nullptr, false, false, "Merge top-level keys only, replacing each value whole",
     kShallowLong},
    {ArgId::Format, "format", 'f', "FORMAT", false, true, "Output format; required when inputs are mixed",
     nullptr},
    {ArgId::NullAs, "null-as", 0, "STRING", false, false,
     "Write this string in place of null when emitting TOML", kNullAsLong},
    {ArgId::Interpolate, "interpolate", 0, nullptr, false, false,
     "Resolve ${key.path} and ${env:VAR} references in the merged document", kInterpolateLong},
    {ArgId::Strict, "strict", 0, nullptr, false, false, "Error when a layer changes the type of an existing key",
     nullptr},
    {ArgId::Compact, "compact", 0, nullptr, false, false, "Disable pretty-printing", nullptr},
    {ArgId::ShowOrigin, "show-origin", 0, nullptr, false, false,
     "Print where each value was set instead of the document", kShowOriginLong},
    {ArgId::Explain, "explain", 0, "KEY.PATH", true, false, "Print the history of the value at KEY.PATH",
     kExplainLong},
    {ArgId::Schema, "schema", 0, "FILE", false, false, "Check the final document against the JSON Schema in FILE",
     kSchemaLong},
    {ArgId::SchemaFormats, "schema-formats", 0, nullptr, false, false,
     "Check the schema's `format` keywords instead of only annotating", kSchemaFormatsLong},
    {ArgId::Help, "help", 'h', nullptr, false, false, "Print help (see more with '--help')",
     "Print help (see a summary with '-h')"},
    {ArgId::Version, "version", 'V', nullptr, false, false, "Print version", nullptr},
};

// ---- styling -------------------------------------------------------------------

namespace {

// Wraps text in ANSI escape sequences only when on is set; each wrapped piece ends with the reset
// code, so a style never carries into the next piece.
struct Style {
  bool on;
  std::string heading(std::string_view text) const { return wrap("\x1b[1m\x1b[4m", text); }
  std::string literal(std::string_view text) const { return wrap("\x1b[1m", text); }
  std::string error(std::string_view text) const { return wrap("\x1b[1m\x1b[31m", text); }
  std::string tip(std::string_view text) const { return wrap("\x1b[32m", text); }
  std::string wrap(const char* code, std::string_view text) const {
    if (!on) return std::string(text);
    return code + std::string(text) + "\x1b[0m";
  }
};

// How an argument is named in messages: "--format <FORMAT>", "--shallow", "[FILE]...".
std::string display_name(const ArgDef& def) {
  // The parser files positional arguments itself and never passes that entry to take, so the
  // "[FILE]..." branch only serves callers naming the positional argument.
  if (def.long_name == nullptr) return "[FILE]...";
  std::string name = std::string("--") + def.long_name;
  if (def.value_name != nullptr) name += std::string(" <") + def.value_name + ">";
  return name;
}

// The name column of a help entry, without its leading two spaces.
std::string entry_name(const ArgDef& def, const Style& style) {
  // With a short letter the column reads "-f, --format <FORMAT>"; without one, four spaces stand
  // in for "-x, " so every long name starts in the same column.
  if (def.long_name == nullptr) return style.literal("[FILE]...");
  std::string name;
  if (def.short_name != 0) {
    name = style.literal(std::string("-") + def.short_name) + ", ";
  } else {
    name = "    ";
  }
  name += style.literal(std::string("--") + def.long_name);
  if (def.value_name != nullptr) name += std::string(" <") + def.value_name + ">";
  return name;
}

// Visible width of entry_name's text, escapes not counted: four for the short-letter slot, two
// dashes, the long name, and three for " <" and ">". For --format that is 4 + 2 + 6 + 3 + 6 = 21,
// the length of "-f, --format <FORMAT>"; it must stay in step with entry_name or the columns
// drift.
std::size_t entry_width(const ArgDef& def) {
  if (def.long_name == nullptr) return 9;  // [FILE]...
  std::size_t width = 4 + 2 + std::strlen(def.long_name);
  if (def.value_name != nullptr) width += 3 + std::strlen(def.value_name);
  return width;
}

// Writes each line of text behind indent and ends it with a line break. The loop runs while start
// <= size, so an empty text, or one ending in '\n', still yields one indent-only line.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += indent;
    out += text.substr(start, end - start);
    out += '\n';
    start = end + 1;
  }
}

}  // namespace

// Program name as given, bold when styled; the tail is fixed text and does not follow kArgs.
std::string usage_line(std::string_view program, bool styled) {
  Style style{styled};
  return style.heading("Usage:") + " " + style.literal(program) + " [OPTIONS] [FILE]...";
}

// VELM_VERSION is joined by string-literal concatenation, so it must expand to a string literal.
std::string version_line() { return "velm " VELM_VERSION "\n"; }

// long_screen selects kLongAbout and the long help texts with the stacked layout; otherwise each
// option is one aligned line. Arguments come before Options, with a blank line between them.
std::string help_screen(bool long_screen, std::string_view program, bool styled) {
  Style style{styled};
  std::string out = long_screen ? kLongAbout : kAbout;
  out += "\n\n";
  out += usage_line(program, styled);
  out += "\n\n";

  // The positional entry goes under Arguments and all others under Options; width is the widest
  // entry of that section alone, so the two sections align independently.
  auto section = [&](std::string_view heading, bool positional) {
    out += style.heading(heading);
    out += '\n';
    std::size_t width = 0;
    for (const ArgDef& def : kArgs) {
      if ((def.long_name == nullptr) == positional) width = std::max(width, entry_width(def));
    }
    bool first = true;
    for (const ArgDef& def : kArgs) {
      if ((def.long_name == nullptr) != positional) continue;
      const char* help = def.help;
      if (long_screen && def.long_help != nullptr) help = def.long_help;
      if (!long_screen) {
        out += "  ";
        out += entry_name(def, style);
        // Pads to two spaces past the widest name. Among Options the widest is --input-format
        // <FORMAT> at 27, so --shallow (width 13) gets 27 + 2 - 13 = 16 spaces and every help text
        // starts at column 31.
        out.append(width + 2 - entry_width(def), ' ');
        out += help;
        if (def.format_values) {
          out += ' ';
          out += kPossibleValues;
        }
        out += '\n';
      } else {
        // Long layout: the name on its own line, its help ten spaces in below it, and a blank line
        // between entries but none before the first of a section.
        if (!first) out += '\n';
        out += "  ";
        out += entry_name(def, style);
        out += '\n';
        std::string text = help;
        if (def.format_values) {
          text += "\n\n";
          text += kPossibleValues;
        }
        append_indented(out, text, "          ");
      }
      first = false;
    }
  };
  section("Arguments:", true);
  out += '\n';
  section("Options:", false);

  // Trailing whitespace of the whole screen goes; exactly one line break ends it.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  out += '\n';
  return out;
}

// Layout: "error: message", then a blank line and one "  tip: ..." line per tip when there are
// any, then the usage line when asked for, then the closing pointer to --help, each block
// separated by a blank line.
std::string format_arg_error(const ArgError& error, std::string_view program, bool styled) {
  Style style{styled};
  // The message and tips quote the arguments as given: their control characters
  // are shown escaped, never sent to the terminal, and a long one is cut.
  std::string out = style.error("error:") + " ";
  append_report_text(out, error.message);
  out += '\n';
  if (!error.tips.empty()) {
    out += '\n';
    for (const std::string& tip : error.tips) {
      out += "  " + style.tip("tip:") + " ";
      append_report_text(out, tip);
      out += '\n';
    }
  }
  // Errors about an absent or invalid value are built with show_usage off, so only the other
  // errors repeat the usage line.
  if (error.show_usage) {
    out += '\n';
    out += usage_line(program, styled);
    out += '\n';
  }
  out += "\nFor more information, try '" + style.literal("--help") + "'.\n";
  return out;
}

// ---- parsing ---------------------------------------------------------------------

namespace {

// The long option closest to a misspelt one, if any is close enough to be meant.
const ArgDef* nearest_option(std::string_view name) {
  // A long name that starts with at least three typed characters counts as distance 1, so "--sche"
  // reaches --schema. A candidate qualifies within a third of its own length, never below 1. Ties
  // keep the earlier entry in kArgs because only a strictly smaller distance replaces the best.
  const ArgDef* best = nullptr;
  std::size_t best_distance = 0;
  for (const ArgDef& def : kArgs) {
    if (def.long_name == nullptr) continue;
    std::string_view candidate = def.long_name;
    std::size_t d = edit_distance(name, candidate);
    bool prefix = name.size() >= 3 && candidate.starts_with(name);
    if (prefix) d = 1;
    std::size_t limit = std::max<std::size_t>(1, candidate.size() / 3);
    if (d <= limit && (best == nullptr || d < best_distance)) {
      best = &def;
      best_distance = d;
    }
  }
  return best;
}

// One pass over args_, which refers to the caller's vector, so a Parser must not outlive it. take
// may advance the shared pos_ to consume the next argument as a value, and run's loop then
// continues past it.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  ParseResult run() {
    bool only_files = false;
    for (pos_ = 0; pos_ < args_.size(); ++pos_) {
      const std::string& arg = args_[pos_];
      // A lone "-" is the stdin layer, and once "--" has been seen every argument is a file, even
      // one starting with a dash.
      if (only_files || arg == "-" || !arg.starts_with("-")) {
        result_.cli.files.push_back(arg);
        continue;
      }
      if (arg == "--") {
        only_files = true;
        continue;
      }
      bool stop = arg.starts_with("--") ? long_option(arg) : short_options(arg);
      if (stop) return std::move(result_);
    }
    // Checked only after all arguments are read, so --schema-formats may come before --schema; a
    // screen or error met earlier returns first and skips this check.
    if (result_.cli.schema_formats && !result_.cli.schema) {
      fail({"the argument '--schema-formats' cannot be used without '--schema <FILE>'", {}, true});
    }
    return std::move(result_);
  }

 private:
  // Each returns true when parsing ends here (a screen or an error).
  bool long_option(const std::string& arg) {
    // Splits at the first '=', so "--set=a=b" looks up "set" with the inline value "a=b"; an empty
    // value after '=' still counts as given.
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    std::size_t eq = body.find('=');
    if (eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    for (const ArgDef& def : kArgs) {
      if (def.long_name != nullptr && body == def.long_name) return take(def, std::move(inline_value), arg);
    }
    // The nearest search sees only the name, without any "=value"; when nothing is close, the tip
    // shows how to pass the argument as a file after "--".
    ArgError error{"unexpected argument '" + lossy_utf8(arg) + "' found", {}, true};
    if (const ArgDef* near = nearest_option(body)) {
      error.tips.push_back(std::string("a similar argument exists: '--") + near->long_name + "'");
    } else {
      error.tips.push_back("to pass '" + lossy_utf8(arg) + "' as a file, use '-- " + lossy_utf8(arg) + "'");
    }
    return fail(std::move(error));
  }

  bool short_options(const std::string& arg) {
    // A cluster of short flags, the last of which may take the rest as its value.
    for (std::size_t i = 1; i < arg.size(); ++i) {
      char c = arg[i];
      const ArgDef* found = nullptr;
      for (const ArgDef& def : kArgs) {
        if (def.short_name != 0 && def.short_name == c) found = &def;
      }
      if (found == nullptr) {
        ArgError error{"unexpected argument '" + lossy_utf8(std::string("-") + arg.substr(i, 1)) + "' found", {}, true};
        // A suggestion is offered only when the very first letter is unknown and more letters
        // follow, so "-shallow" can be pointed at --shallow while an unknown letter later in a
        // cluster gets no tip.
        if (i == 1 && arg.size() > 2) {
          if (const ArgDef* near = nearest_option(std::string_view(arg).substr(1))) {
            error.tips.push_back(std::string("a similar argument exists: '--") + near->long_name + "'");
          }
        }
        return fail(std::move(error));
      }
      // A value-taking letter ends the cluster and takes the rest as its value, one leading '='
      // removed: "-ftoml" and "-f=toml" both give "toml". A bare "-f" passes no value, and take
      // reads the next argument.
      if (found->value_name != nullptr) {
        std::optional<std::string> value;
        if (i + 1 < arg.size()) {
          std::string rest = arg.substr(i + 1);
          if (rest.starts_with("=")) rest.erase(0, 1);
          value = std::move(rest);
        }
        return take(*found, std::move(value), arg);
      }
      // Flags in a cluster are applied one by one; a help or version letter, or an error, stops at
      // once, so "-hV" yields the short help screen.
      if (take(*found, std::nullopt, arg)) return true;
    }
    return false;
  }

  // Order matters: help and version end parsing before any value or repeat rule is checked; next
  // the value is settled, then repeats, then UTF-8, and only then the option-specific handling.
  bool take(const ArgDef& def, std::optional<std::string> value, const std::string& arg) {
    if (def.id == ArgId::Help) {
      // Any short cluster gives the short screen and only a long spelling gives the long one, so
      // "--help=x" still shows the long screen.
      result_.kind = arg == "-h" || (!arg.starts_with("--")) ? ParseResult::Kind::ShortHelp
                                                            : ParseResult::Kind::LongHelp;
      return true;
    }
    if (def.id == ArgId::Version) {
      result_.kind = ParseResult::Kind::Version;
      return true;
    }
    if (def.value_name == nullptr) {
      // A flag given "--name=value" is refused instead of ignoring the value.
      if (value) {
        return fail({"unexpected value '" + lossy_utf8(*value) + "' for '" + display_name(def) + "' found; no more were expected", {}, true});
      }
    } else if (!value) {
      // The next argument is taken only if it does not start with '-' or is exactly "-". For
      // "--set -x=1" the error's tip suggests "--set=-x=1".
      bool next_is_value = pos_ + 1 < args_.size() &&
                           (!args_[pos_ + 1].starts_with("-") || args_[pos_ + 1] == "-");
      if (!next_is_value) {
        ArgError error{"a value is required for '" + display_name(def) + "' but none was supplied", {}, false};
        if (def.format_values) error.message += std::string("\n  ") + kPossibleValues;
        if (pos_ + 1 < args_.size()) {
          const std::string& next = args_[pos_ + 1];
          error.tips.push_back("to pass '" + lossy_utf8(next) + "' as a value, use '--" + def.long_name + "=" +
                               lossy_utf8(next) + "'");
        }
        return fail(std::move(error));
      }
      value = args_[++pos_];
    }

    // The duplicate check comes before the value is validated, so "-f json -f xml" reports the
    // repeat, not the bad name.
    if (!def.repeatable && seen_[static_cast<std::size_t>(def.id)]) {
      return fail({"the argument '" + display_name(def) + "' cannot be used multiple times", {}, true});
    }
    seen_[static_cast<std::size_t>(def.id)] = true;

    // Only values are checked here; because every value passing this point is valid UTF-8, the
    // messages below may quote *value without lossy_utf8.
    if (value && !is_valid_utf8(*value)) {
      return fail({"invalid UTF-8 was detected in one or more arguments", {}, true});
    }

    Cli& cli = result_.cli;
    switch (def.id) {
      case ArgId::InputFormat:
      case ArgId::Format: {
        std::optional<Format> format;
        // Exact, case-sensitive names; "JSON" is refused.
        if (*value == "json") format = Format::Json;
        if (*value == "toml") format = Format::Toml;
        if (!format) {
          return fail({"invalid value '" + *value + "' for '" + display_name(def) + "'\n  " + kPossibleValues,
                       {}, false});
        }
        (def.id == ArgId::Format ? cli.format : cli.input_format) = format;
        return false;
      }
      case ArgId::Set: {
        auto assignment = parse_assignment(*value);
        if (!assignment) {
          return fail({"invalid value '" + *value + "' for '" + display_name(def) + "': " +
                           assignment.error().message(),
                       {}, false});
        }
        cli.set.push_back(std::move(*assignment));
        // The raw text is kept at the same index as its parsed assignment, so the two vectors stay
        // parallel.
        cli.set_texts.push_back(*value);
        return false;
      }
      case ArgId::Explain: {
        auto path = parse_origin_path(*value);
        if (!path) {
          return fail({"invalid value '" + *value + "' for '" + display_name(def) + "': " + path.error().message(),
                       {}, false});
        }
        cli.explain.push_back(std::move(*path));
        return false;
      }
      case ArgId::NullAs: cli.null_as = std::move(*value); return false;
      case ArgId::Shallow: cli.shallow = true; return false;
      case ArgId::Interpolate: cli.interpolate = true; return false;
      case ArgId::Strict: cli.strict = true; return false;
      case ArgId::Compact: cli.compact = true; return false;
      case ArgId::ShowOrigin: cli.show_origin = true; return false;
      case ArgId::Schema: cli.schema = std::move(*value); return false;
      case ArgId::SchemaFormats: cli.schema_formats = true; return false;
      // Files is never passed to take, and Help and Version return above, so this branch is only
      // reached by those ids.
      default: return false;
    }
  }

  // Always returns true so every caller can return its result directly and end parsing; kind and
  // error are set together.
  bool fail(ArgError error) {
    result_.kind = ParseResult::Kind::Error;
    result_.error = std::move(error);
    return true;
  }

  const std::vector<std::string>& args_;
  std::size_t pos_ = 0;
  // One slot per ArgId value cast to an index, so every id must stay below 16.
  bool seen_[16] = {};
  ParseResult result_;
};

}  // namespace

// A temporary Parser per call, so no state carries over between calls.
ParseResult parse_arguments(const std::vector<std::string>& args) { return Parser(args).run(); }

}  // namespace velm::cli
