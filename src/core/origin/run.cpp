#include "core/origin/run.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/cores.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace velm {

namespace {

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
        if (holds_reordering(value) || !lines->value(value)) {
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

}  // namespace

std::expected<OriginReport, Error> trace_inputs(OriginJob& job, const EnvLookup& env,
                                                const std::function<void(std::string)>& doing) {
  auto tell = [&](std::string what) {
    if (doing) doing(std::move(what));
  };
  std::vector<Value> documents;
  std::vector<LayerSource> sources;
  documents.reserve(job.files.size() + job.set_layers.size());
  sources.reserve(job.files.size() + job.set_layers.size());
  std::size_t input_bytes = 0;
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
  for (const std::string& file : job.files) {
    tell("reading `" + lossy_utf8(file) + "`");
    sources.push_back(LayerSource{file == "-" ? std::string("<stdin>") : lossy_utf8(file), {}});
    auto source = file == "-" && job.stdin_source != nullptr
                      ? std::expected<Source, Error>(*job.stdin_source)
                      : read_source(file, job.input_format);
    if (!source) return std::unexpected(std::move(source.error()));
    const bool json = source->format == Format::Json;
    auto doc = parse_source(*source, json ? nullptr : &sources.back().spots);
    if (!doc) return std::unexpected(std::move(doc.error()));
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
  for (std::size_t i = 0; i < job.set_layers.size(); ++i) {
    documents.push_back(std::move(job.set_layers[i]));
    sources.push_back(LayerSource{i < job.set_names.size() ? job.set_names[i] : "--set", {}});
  }
  tell("merging the layers");
  auto report = trace_origins(std::move(documents), sources, job.request, env, [&] { finish_walk(true); });
  finish_walk(false);  // when the fold failed before it
  if (report) report->set_input_bytes(input_bytes);
  return report;
}

std::expected<void, Error> write_origins(OriginJob job, const EnvLookup& env,
                                         const std::function<bool(std::string_view)>& write,
                                         const std::function<void(std::string)>& doing) {
  auto report = trace_inputs(job, env, doing);
  if (!report) return std::unexpected(std::move(report.error()));
  write_traced_origins(std::move(*report), job.show_origin, write, doing);
  return {};
}

void write_traced_origins(OriginReport traced, bool show_origin, const std::function<bool(std::string_view)>& write,
                          const std::function<void(std::string)>& doing) {
  OriginReport* report = &traced;
  const std::size_t input_bytes = report->input_bytes();

  if (doing) doing("writing to stdout");
  constexpr std::size_t kBlock = 1 << 20;
  std::string out;
  out.reserve(kBlock + 4096);
  bool going = true;
  auto flush = [&] {
    if (going && !out.empty()) going = write(out);
    out.clear();
    return going;
  };
  if (show_origin) {
    const std::size_t members = report->top_level_size();
    // A large output is made by two threads.
    if (members < 2 || input_bytes < kSplitOriginsFrom || !have_second_core() ||
        !origin_lines_in_two(*report, members, out, kBlock, flush)) {
      origin_lines(*report, 0, members, out, kBlock, flush);
    }
  }
  for (const Explained& explained : report->explained()) {
    if (show_origin || &explained != &report->explained().front()) out += '\n';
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
}

}  // namespace velm
