#include "cli/run.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>

#include "cli/args.hpp"
#include "cli/interpolation.hpp"
#include "cli/schema_report.hpp"
#include "core/interp/resolve.hpp"
#include "core/arena.hpp"
#include "core/cores.hpp"
#include "core/load.hpp"
#include "core/merge.hpp"
#include "core/origin/run.hpp"
#include "core/output.hpp"
#include "core/platform/platform.hpp"
#include "core/schema/schema.hpp"
#include "core/utf8.hpp"
#include "core/visible.hpp"

namespace velm::cli {

namespace {

using platform::Stream;

std::expected<void, OsError> write_all(Stream stream, std::string_view text) {
  return platform::write_all(stream, std::span(&text, 1));
}

// Styling only for a terminal, and never when NO_COLOR is set to anything non-empty.
bool use_color(Stream stream) {
  const char* no_color = std::getenv("NO_COLOR");
  return platform::is_terminal(stream) && (no_color == nullptr || *no_color == '\0');
}

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "velm";
  std::string_view path = args[0];
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return visible(lossy_utf8(path));
}

// Set when a report could not be written to stderr: nobody would learn why the
// run failed, which the module raises as an internal fault.
bool report_lost = false;

// What the run is doing, for the report of exhausted memory.
std::string doing;

void write_report(std::string_view report) {
  if (!write_all(Stream::Err, report)) report_lost = true;
}

// Help and version text: a failed write fails the run as the document's would,
// and a reader that went away is not a failure.
int write_screen(std::string_view text) {
  auto written = write_all(Stream::Out, text);
  if (!written && !platform::is_broken_pipe(written.error())) {
    return report_failure(Error::context("writing to stdout", Error::of(written.error())));
  }
  return 0;
}

}  // namespace

std::expected<Format, Error> choose_output_format(std::optional<Format> format, const std::vector<Layer>& layers) {
  if (format) return *format;
  std::optional<Format> first;
  for (const Layer& layer : layers) {
    if (!first) {
      first = layer.format;
    } else if (layer.format != *first) {
      return std::unexpected(Error(std::string("inputs mix ") + format_name(*first) + " and " +
                                   format_name(layer.format) +
                                   " formats; -f is required to choose the output format\n"
                                   "help: pass -f json or -f toml"));
    }
  }
  return first.value_or(Format::Json);
}

Error attach_hint(Error error) {
  if (const LoadError* load = error.find<LoadError>()) {
    if (load->code == LoadError::Code::Directory) {
      return Error(load->message() + "\nhelp: `velm " + lossy_utf8(load->path) + "/*.toml` merges its files as layers");
    }
    return Error(load->message() + ": pass --input-format json or --input-format toml");
  }
  if (const MergeError* merge = error.find<MergeError>()) return Error(merge->message());
  if (const InterpError* interp = error.find<InterpError>()) {
    return Error(interp->message() + interpolation_hints(*interp));
  }
  if (const NonFiniteFloat* record = error.find<NonFiniteFloat>()) {
    return Error(record->message() + "\nhelp: emit TOML with -f toml, which can represent inf and nan");
  }
  if (const TomlConvertError* convert = error.find<TomlConvertError>()) {
    switch (convert->record.index()) {
      case 0:
        return Error(convert->message() + "\nhelp: emit JSON with -f json, substitute with --null-as, or remove the null");
      case 1: return Error(convert->message() + "\nhelp: TOML integers are signed 64-bit; emit JSON with -f json");
      default: return Error(convert->message());
    }
  }
  return error;
}

Error attach_set_hint(const PathError& error) {
  if (error.code == PathError::Code::IndexInKeyPath) {
    return Error(error.message() +
                 "\nhelp: --set takes KEY.PATH=VALUE; an index like servers[0] can be read\n"
                 "      by a ${...} reference but never written — put the value in a file instead");
  }
  return Error(error.message());
}

int report_failure(const Error& error) {
  // Messages quote keys, paths and texts from the inputs, of any length and
  // holding anything: their control characters are shown escaped and a long
  // line is cut. Line breaks stay, for the hint lines.
  std::string report = "error: ";
  append_report_text(report, error.message());
  report += '\n';
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    report += "  caused by: ";
    append_report_text(report, cause->message());
    report += '\n';
  }
  write_report(report);
  return 1;
}

namespace {

// The output: its text, and the members of a large JSON document that were
// written apart and go out with it in the same write.
struct Output {
  std::string text;
  DetachedMembers members;
};

// The merge traced again, for the origins of a schema report: the files read
// again (stdin from its kept text), the --set layers built again from their
// arguments. Nothing when any of it fails: the report goes without origins.
std::optional<OriginReport> trace_for_schema(const Cli& cli, const std::optional<Source>& stdin_source) {
  OriginJob job;
  job.files = cli.files;
  job.input_format = cli.input_format;
  job.stdin_source = stdin_source ? &*stdin_source : nullptr;
  for (const std::string& text : cli.set_texts) {
    auto assignment = parse_assignment(text);
    if (!assignment) return std::nullopt;
    auto layer = build_inline_layer(std::move(*assignment));
    if (!layer) return std::nullopt;
    job.set_layers.push_back(std::move(*layer));
    job.set_names.push_back("--set " + text);
  }
  job.request = OriginRequest{MergeOptions{cli.strict, cli.shallow}, cli.interpolate, {}};
  auto report = trace_inputs(job, process_env_lookup);
  if (!report) return std::nullopt;
  return std::move(*report);
}

// --schema: 0 when the document passes; otherwise the report is written and
// its status returned.
int check_schema_here(const Cli& cli, const Value& doc, const std::optional<Source>& stdin_source,
                      OriginReport* traced_already) {
  schema::Options options;
  options.assert_formats = cli.schema_formats;
  auto validator = schema::Validator::from_file(*cli.schema, options);
  if (!validator) return report_failure(attach_hint(std::move(validator.error())));
  auto verdict = validator->is_valid(doc);
  if (!verdict) return report_failure(verdict.error());
  if (*verdict) return 0;
  auto report = validator->validate(doc);
  if (!report) return report_failure(report.error());
  doing = "finding the origins of the schema's violations";
  std::optional<OriginReport> traced;
  if (traced_already == nullptr) traced = trace_for_schema(cli, stdin_source);
  const OriginReport* origins = traced_already != nullptr ? traced_already : traced ? &*traced : nullptr;
  OriginOf origin_of;
  if (origins != nullptr) {
    origin_of = [origins](const Path& path) { return origins->origin_of(path).value_or(std::string()); };
  }
  write_report(schema_report_text(*report, origin_of));
  return 1;
}

// check_schema_here on one thread with the validator's stack, rather than a
// thread for each of its steps. What it allocates there is its own (that thread
// has no document arena) and is gone when it returns; exhausted memory is
// thrown again here, where the run reports it.
int check_schema(const Cli& cli, const Value& doc, const std::optional<Source>& stdin_source,
                 OriginReport* traced_already = nullptr) {
  int status = 1;
  std::exception_ptr failed;
  const bool ran = schema::run_on_schema_stack([&] {
    try {
      status = check_schema_here(cli, doc, stdin_source, traced_already);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
  if (!ran) return report_failure(Error("could not start a thread to check the schema"));
  return status;
}

// Steps 2 to 7: from the parsed command line to the output text. Every document
// of the run lives and dies in here. A failure is reported; its status is returned.
std::expected<Output, int> build_output(Cli& cli) {
  // 2. Inline layers, before any file is touched.
  std::vector<Value> inline_layers;
  inline_layers.reserve(cli.set.size());
  doing = "building the --set layers";
  for (InlineAssignment& assignment : cli.set) {
    auto layer = build_inline_layer(std::move(assignment));
    if (!layer) return std::unexpected(report_failure(attach_set_hint(layer.error())));
    inline_layers.push_back(std::move(*layer));
  }

  // 3. File layers.
  // The input texts, one after another, and then the output share one buffer.
  std::string text_buffer;
  std::vector<Layer> layers;
  layers.reserve(cli.files.size());
  std::optional<Source> stdin_source;  // kept for the origins of a schema report
  for (const std::string& file : cli.files) {
    doing = "reading `" + lossy_utf8(file) + "`";
    if (cli.schema && file == "-" && !stdin_source) {
      auto source = read_source(file, cli.input_format);
      if (!source) return std::unexpected(report_failure(attach_hint(std::move(source.error()))));
      auto doc = parse_source(*source);
      if (!doc) return std::unexpected(report_failure(attach_hint(std::move(doc.error()))));
      layers.push_back(Layer{std::move(*doc), source->format, source->text.size()});
      stdin_source = std::move(*source);
      continue;
    }
    auto loaded = load_layers({file}, cli.input_format, &text_buffer);
    if (!loaded) return std::unexpected(report_failure(attach_hint(std::move(loaded.error()))));
    layers.push_back(std::move(loaded->front()));
  }

  // 4. Output format.
  auto format = choose_output_format(cli.format, layers);
  if (!format) return std::unexpected(report_failure(format.error()));

  // 5. Merge: the files in order, then the --set layers in order.
  std::vector<Value> documents;
  doing = "merging the layers";
  documents.reserve(layers.size() + inline_layers.size());
  std::size_t input_bytes = 0;
  // The largest text was read into the buffer's present storage (it only
  // grows for a text that does not fit): that much of it is mapped.
  std::size_t mapped = 0;
  for (Layer& layer : layers) {
    documents.push_back(std::move(layer.doc));
    input_bytes += layer.text_size;
    mapped = std::max(mapped, layer.text_size);
  }
  for (Value& layer : inline_layers) documents.push_back(std::move(layer));
  layers.clear();
  auto merged = merge_layers(std::move(documents), MergeOptions{cli.strict, cli.shallow});
  if (!merged) return std::unexpected(report_failure(attach_hint(Error::of(std::move(merged.error())))));

  // 6. Interpolation, on the merged document only.
  if (cli.interpolate) {
    doing = "resolving references";
    auto resolved = interpolate_document(std::move(*merged), process_env_lookup);
    if (!resolved) return std::unexpected(report_failure(attach_hint(Error::of(std::move(resolved.error())))));
    *merged = std::move(*resolved);
  }

  // 6b. The schema check, on the document as it is about to be written.
  if (cli.schema) {
    doing = "checking the document against the schema";
    if (int status = check_schema(cli, *merged, stdin_source); status != 0) return std::unexpected(status);
  }

  // 7. Render the whole text before anything reaches stdout.
  doing = "rendering the output";
  Output output;
  output.members.reuse_below = mapped;
  auto text = render_document(std::move(*merged), *format, !cli.compact, cli.null_as, input_bytes,
                              std::move(text_buffer), &output.members);
  if (!text) return std::unexpected(report_failure(attach_hint(std::move(text.error()))));
  output.text = std::move(*text);
  return output;
}

// --show-origin and --explain: the origins room does the run; the lines go
// out as they are made, a block at a time. The output format is not chosen or
// checked, since no document is written.
int run_origins(Cli& cli) {
  OriginJob job;
  job.files = cli.files;
  job.input_format = cli.input_format;
  doing = "building the --set layers";
  for (std::size_t i = 0; i < cli.set.size(); ++i) {
    auto layer = build_inline_layer(std::move(cli.set[i]));
    if (!layer) return report_failure(attach_set_hint(layer.error()));
    job.set_layers.push_back(std::move(*layer));
    job.set_names.push_back("--set " + cli.set_texts[i]);
  }
  job.request = OriginRequest{MergeOptions{cli.strict, cli.shallow}, cli.interpolate, std::move(cli.explain)};
  job.show_origin = cli.show_origin;
  std::optional<Error> failed;
  auto write = [&](std::string_view text) {
    auto written = write_all(Stream::Out, text);
    if (written) return true;
    if (!platform::is_broken_pipe(written.error())) {
      failed = Error::context("writing to stdout", Error::of(written.error()));
    }
    return false;  // a reader that went away is not a failure
  };
  auto tell = [](std::string what) { doing = std::move(what); };
  auto traced = trace_inputs(job, process_env_lookup, tell);
  if (!traced) return report_failure(attach_hint(std::move(traced.error())));
  if (cli.schema) {
    // The traced document is checked as a normal run checks its own, and
    // the report's origins come from this trace.
    doing = "checking the document against the schema";
    if (int status = check_schema(cli, traced->document(), std::nullopt, &*traced); status != 0) return status;
  }
  write_traced_origins(std::move(*traced), job.show_origin, write, tell);
  if (failed) return report_failure(*failed);
  return 0;
}

RunOutcome run(const std::vector<std::string>& args) {
  // The second thread of every part of the run that splits its work in two.
  std::optional<StandbyThread> standby;
  // Every document of the run lives in this arena and goes with it at the end.
  DocumentArena arena;
  std::string program = program_name(args);
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());

  // 1. Arguments.
  doing = "reading the arguments";
  ParseResult parsed = parse_arguments(rest);
  switch (parsed.kind) {
    case ParseResult::Kind::Run: break;
    case ParseResult::Kind::ShortHelp:
    case ParseResult::Kind::LongHelp: {
      bool long_screen = parsed.kind == ParseResult::Kind::LongHelp;
      return {write_screen(help_screen(long_screen, program, use_color(Stream::Out))), true};
    }
    case ParseResult::Kind::Version:
      return {write_screen(version_line()), true};
    case ParseResult::Kind::Error:
      write_report(format_arg_error(parsed.error, program, use_color(Stream::Err)));
      return {2, true};
  }
  if (inputs_may_split(parsed.cli.files)) standby.emplace();
  if (parsed.cli.show_origin || !parsed.cli.explain.empty()) {
    const int status = run_origins(parsed.cli);
    return {status, status != 0};
  }
  auto output = build_output(parsed.cli);
  if (!output) return {output.error(), true};

  // 8. One write, while the documents' memory goes back to the system on
  // another thread. A reader that went away is not a failure.
  doing = "writing to stdout";
  DocumentArena::Release release = arena.end_in_background();
  auto written = platform::write_all(Stream::Out, output->members.pieces(output->text));
  if (!written && !platform::is_broken_pipe(written.error())) {
    return {report_failure(Error::context("writing to stdout", Error::of(written.error()))), true};
  }
  return {0, false};
}

// Ctrl-C during the run ends the process at once, as an interrupted process
// ends: the disposition goes back to the default and the signal is raised again
// (both safe inside a handler).
extern "C" void end_by_interrupt(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// For the length of the run, an interrupt ends the process instead of reaching
// the interpreter's handler, which would only note it for when the run is over.
// An interrupt that was ignored stays ignored; the handler before is restored.
class InterruptEndsRun {
 public:
  InterruptEndsRun() : previous_(std::signal(SIGINT, end_by_interrupt)) {
    if (previous_ == SIG_IGN) std::signal(SIGINT, SIG_IGN);
  }
  ~InterruptEndsRun() {
    if (previous_ != SIG_ERR) std::signal(SIGINT, previous_);
  }
  InterruptEndsRun(const InterruptEndsRun&) = delete;
  InterruptEndsRun& operator=(const InterruptEndsRun&) = delete;

 private:
  void (*previous_)(int);
};

// Exhausted memory ends the run like any failure. By now the run's documents
// and buffers are gone; should even the report find no memory, a fixed text goes.
int report_out_of_memory() {
  try {
    return report_failure(Error::context(doing, Error("out of memory")));
  } catch (const std::bad_alloc&) {
    static constexpr std::string_view kFallback = "error: out of memory\n";
    try {
      if (!write_all(Stream::Err, kFallback)) report_lost = true;
    } catch (const std::bad_alloc&) {
      report_lost = true;
    }
    return 1;
  }
}

}  // namespace

RunOutcome run_command_line(const std::vector<std::string>& args) {
  report_lost = false;
  InterruptEndsRun interrupt;
  RunOutcome outcome{1, true};
  try {
    outcome = run(args);
  } catch (const std::bad_alloc&) {
    outcome = {report_out_of_memory(), true};
  } catch (const std::length_error&) {  // a buffer asked to grow past what any allocation can hold
    outcome = {report_out_of_memory(), true};
  }
  if (report_lost) outcome.fault = "the error report could not be written to stderr";
  return outcome;
}

}  // namespace velm::cli
