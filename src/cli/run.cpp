#include "cli/run.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/args.hpp"
#include "cli/interpolation.hpp"
#include "core/interp/resolve.hpp"
#include "core/json.hpp"
#include "core/arena.hpp"
#include "core/cores.hpp"
#include "core/load.hpp"
#include "core/merge.hpp"
#include "core/origin.hpp"
#include "core/output.hpp"
#include "core/platform/platform.hpp"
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
  for (const std::string& file : cli.files) {
    doing = "reading `" + lossy_utf8(file) + "`";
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

// Outputs from this size on have their origin lines made by two threads.
constexpr std::size_t kSplitOriginsFrom = 1 << 20;

// The origin lines of the leaves under the top-level members [first, last),
// appended to `out` through one writer. Each time `out` reaches `block` bytes,
// `flush` takes it (and empties it); once it returns false, no more is made.
void origin_lines(const OriginReport& report, std::size_t first, std::size_t last, std::string& out,
                  std::size_t block, const std::function<bool()>& flush) {
  std::optional<JsonLineWriter> lines(std::in_place, out);
  std::string odd;  // a value JSON cannot spell
  bool stopped = false;
  report.for_each_leaf(
      [&](std::string_view path, std::string_view origin, const Value& value) {
        if (stopped) return;
        lines->text(origin);
        lines->text("\t");
        lines->text(path);
        lines->text(" = ");
        if (!lines->value(value)) {
          odd.clear();
          append_compact(odd, value);
          lines->text(odd);
        }
        lines->text("\n");
        if (lines->size() >= block) {
          lines.reset();
          stopped = !flush();
          lines.emplace(out);
        }
      },
      first, last);
}

// A run of top-level members whose lines are made apart.
struct LineChunk {
  std::size_t first = 0, last = 0;
  std::string text;
  std::atomic<bool> made{false};
  bool failed = false;  // out of memory on the other thread: made again on this one
};

// The origin lines of all `members` top-level members made by two threads,
// in chunks that each takes in turn, front to back, and that this thread
// writes in order as they are made: the text is that of one thread, which
// origin_lines gives for any split into ranges. A chunk this thread takes
// when every chunk before it is written goes straight out a block at a time.
// False, with nothing done, when no second thread can be had.
bool origin_lines_in_two(const OriginReport& report, std::size_t members, std::string& out, std::size_t block,
                         const std::function<bool()>& flush) {
  constexpr std::size_t kChunks = 64;
  const std::size_t count = std::min(members, kChunks);
  auto chunks = std::make_unique<LineChunk[]>(count);
  for (std::size_t k = 0; k < count; ++k) {
    chunks[k].first = members * k / count;
    chunks[k].last = members * (k + 1) / count;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto kept = [] { return true; };  // a chunk made apart is kept whole
  Task other;  // joined before the chunks go
  try {
    other.start(Work([&]() noexcept {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= count) break;
        try {
          origin_lines(report, chunks[k].first, chunks[k].last, chunks[k].text, SIZE_MAX, kept);
        } catch (...) {
          chunks[k].failed = true;
        }
        chunks[k].made.store(true, std::memory_order_release);
      }
    }));
  } catch (const std::system_error&) {
    return false;
  }
  // Should this thread leave by an exception, the other takes no more chunks.
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop.store(true, std::memory_order_relaxed); }
  } stop_on_exit{stop};

  bool going = true;
  std::size_t written = 0;
  auto write_made = [&] {
    while (going && written < count && chunks[written].made.load(std::memory_order_acquire)) {
      LineChunk& chunk = chunks[written++];
      going = flush();  // what went before
      if (chunk.failed) {
        std::string().swap(chunk.text);
        if (going) origin_lines(report, chunk.first, chunk.last, out, block, [&] { return going = flush(); });
        continue;
      }
      out.swap(chunk.text);
      std::string().swap(chunk.text);
      if (going) going = flush();
    }
  };
  for (;;) {
    write_made();
    if (!going) break;
    const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
    if (k >= count) break;
    LineChunk& chunk = chunks[k];
    if (k == written) {
      origin_lines(report, chunk.first, chunk.last, out, block, [&] { return going = flush(); });
      ++written;
    } else {
      origin_lines(report, chunk.first, chunk.last, chunk.text, SIZE_MAX, kept);
      chunk.made.store(true, std::memory_order_relaxed);
    }
  }
  // The last chunks of the other thread.
  while (going && written < count) {
    if (!chunks[written].made.load(std::memory_order_acquire)) {
      std::this_thread::yield();
      continue;
    }
    write_made();
  }
  return true;
}

// --show-origin and --explain: the merge (and interpolation) as in a normal
// run, with the same errors, and then origins instead of the document. The
// lines go out as they are made, a block at a time; the output format is not
// chosen or checked, since no document is written.
int run_origins(Cli& cli) {
  std::vector<Value> documents;
  std::vector<LayerSource> sources;
  documents.reserve(cli.files.size() + cli.set.size());
  sources.reserve(cli.files.size() + cli.set.size());
  std::vector<Value> inline_layers;
  std::size_t input_bytes = 0;
  doing = "building the --set layers";
  for (InlineAssignment& assignment : cli.set) {
    auto layer = build_inline_layer(std::move(assignment));
    if (!layer) return report_failure(attach_set_hint(layer.error()));
    inline_layers.push_back(std::move(*layer));
  }
  // A JSON layer's key spots come from a walk over its text beside its
  // document. The first JSON file's walk runs on the other thread while this
  // one reads the rest and folds the layers (see trace_origins); then this
  // one takes the back of what is left of it. The others are walked here as
  // they are read.
  std::optional<Source> walked;         // the text of the walk on the other thread
  std::optional<SharedKeyWalk> shared;  // that walk
  KeySpots* shared_spots = nullptr;     // where its spots go
  bool helping = false;                 // its front runs on the other thread
  std::exception_ptr walk_failed;
  Task walk;  // joined before the walk's text and state go
  auto finish_walk = [&](bool help) {
    if (help && helping) {
      helping = false;
      shared->walk_back();
    }
    helping = false;
    walk.join();
    if (shared && !walk_failed) *shared_spots = shared->take();
    shared.reset();
    walked.reset();
    if (walk_failed) std::rethrow_exception(std::exchange(walk_failed, nullptr));  // out of memory
  };
  for (const std::string& file : cli.files) {
    doing = "reading `" + lossy_utf8(file) + "`";
    sources.push_back(LayerSource{file == "-" ? std::string("<stdin>") : lossy_utf8(file), {}});
    auto source = read_source(file, cli.input_format);
    if (!source) return report_failure(attach_hint(std::move(source.error())));
    const bool json = source->format == Format::Json;
    auto doc = parse_source(*source, json ? nullptr : &sources.back().spots);
    if (!doc) return report_failure(attach_hint(std::move(doc.error())));
    input_bytes += source->text.size();
    documents.push_back(std::move(*doc));  // in storage reserved above: it stays where it is
    if (!json) continue;
    KeySpots& spots = sources.back().spots;  // reserved too
    const Value& layer = documents.back();
    if (walked) {
      spots = json_key_spots(source->text, layer);
      continue;
    }
    walked = std::move(*source);
    shared.emplace(walked->text, layer);
    shared_spots = &spots;
    try {
      walk.start(Work([&shared, &walk_failed]() noexcept {
        try {
          shared->walk_front();
        } catch (...) {
          walk_failed = std::current_exception();
        }
      }));
      helping = have_second_core();
    } catch (const std::system_error&) {
      shared->walk_front();
    }
  }
  for (std::size_t i = 0; i < inline_layers.size(); ++i) {
    documents.push_back(std::move(inline_layers[i]));
    sources.push_back(LayerSource{"--set " + cli.set_texts[i], {}});
  }
  doing = "merging the layers";
  OriginRequest request{MergeOptions{cli.strict, cli.shallow}, cli.interpolate, std::move(cli.explain)};
  auto report =
      trace_origins(std::move(documents), sources, request, process_env_lookup, [&] { finish_walk(true); });
  finish_walk(false);  // when the fold failed before it
  if (!report) return report_failure(attach_hint(std::move(report.error())));

  doing = "writing to stdout";
  constexpr std::size_t kBlock = 1 << 20;
  std::string out;
  out.reserve(kBlock + 4096);
  bool gone = false;  // the reader went away: nothing more is written
  std::optional<Error> failed;
  auto flush = [&]() {
    if (gone || failed || out.empty()) return;
    auto written = write_all(Stream::Out, out);
    if (!written) {
      if (platform::is_broken_pipe(written.error())) {
        gone = true;
      } else {
        failed = Error::context("writing to stdout", Error::of(written.error()));
      }
    }
    out.clear();
  };
  if (cli.show_origin) {
    const std::size_t members = report->top_level_size();
    auto written = [&] {
      flush();
      return !gone && !failed;
    };
    // A large output is made by two threads.
    if (members < 2 || input_bytes < kSplitOriginsFrom || !have_second_core() ||
        !origin_lines_in_two(*report, members, out, kBlock, written)) {
      origin_lines(*report, 0, members, out, kBlock, written);
    }
  }
  for (const Explained& explained : report->explained()) {
    if (cli.show_origin || &explained != &report->explained().front()) out += '\n';
    append_explained(out, explained);
  }
  // The record of origins (many small allocations) is freed on the other
  // thread while the last of the text goes out; what lives in the run's
  // document arena goes with the arena.
  report->release_documents();
  auto* record = new OriginReport(std::move(*report));
  Task freeing;
  try {
    freeing.start(Work([record]() noexcept { delete record; }));
  } catch (const std::system_error&) {
    delete record;
  }
  flush();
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
