// Throughput of velm's readers, writers, merge and interpolation pass on the benchmark documents, with toml++ beside the TOML ones.
//
// Usage: velm_core_bench [--runs N] json|toml|interp DATA_DIR
//
// Every operation runs once untimed, then N times; the table shows the median, the
// fastest and the slowest run. MB/s is megabytes (10^6 bytes) of text per second:
// the input text for readers and the merge, the output text for writers. Building
// inputs (reading the layers for the merge) and freeing results happen outside the
// timed region. Like the command line and deep_merge, each run keeps its documents
// in a DocumentArena.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arena.hpp"
#include "core/json.hpp"
#include "core/json_index.hpp"
#include "core/merge.hpp"
#include "core/value.hpp"
#include "tomlpp_peer.hpp"

#include "core/interp/resolve.hpp"
#include "core/toml.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "velm_core_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  std::string name;
  std::size_t bytes;  // text processed per run
  std::vector<double> seconds;
};

// Runs `setup` then times `work(state)` `runs` times after one untimed run. The
// value `work` returns is freed after the clock has stopped, and with it the run's
// arena (toml++ does not allocate from it).
template <class Setup, class Work>
Row measure(std::string name, int runs, Setup setup, Work work) {
  Row row{std::move(name), 0, {}};
  for (int i = 0; i <= runs; ++i) {
    velm::DocumentArena arena;
    auto state = setup();
    auto start = Clock::now();
    auto result = work(state);
    auto stop = Clock::now();
    row.bytes = result.bytes;
    if (i > 0) row.seconds.push_back(std::chrono::duration<double>(stop - start).count());
  }
  return row;
}

void print_header() {
  std::printf("%-34s %9s %10s %9s %9s %9s %7s\n", "operation", "text MB", "median ms", "MB/s",
              "min ms", "max ms", "ratio");
}

// `baseline` is the velm row a peer row is compared with: the ratio is the peer's
// median over velm's, so 3.0x means velm takes a third of the peer's time.
void print_row(const Row& row, const Row* baseline = nullptr) {
  double med = median(row.seconds);
  auto [lo, hi] = std::minmax_element(row.seconds.begin(), row.seconds.end());
  std::string ratio = "";
  if (baseline) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", med / median(baseline->seconds));
    ratio = buf;
  }
  std::printf("%-34s %9.2f %10.1f %9.1f %9.1f %9.1f %7s\n", row.name.c_str(), row.bytes / 1e6,
              med * 1e3, row.bytes / 1e6 / med, *lo * 1e3, *hi * 1e3, ratio.c_str());
  std::fflush(stdout);
}

template <class T>
struct Kept {
  std::size_t bytes;
  T value;  // freed by the caller, after the clock has stopped
};

velm::Value parse_json_or_die(const std::string& text, const char* what) {
  auto doc = velm::read_json(text);
  if (!doc) die(std::string(what) + ": " + doc.error().message());
  return std::move(*doc);
}

void run_json(const std::string& dir, int runs) {
  velm::DocumentArena arena;  // for the merged document that the writer rows share
  const std::string big = read_file(dir + "/big.json");
  const std::string over = read_file(dir + "/over.json");
  auto none = [] { return 0; };

  std::string compact;
  {
    velm::DocumentArena scratch;
    compact = velm::write_json(parse_json_or_die(big, "big.json"), false);
  }

  print_header();
  print_row(measure("read_json big.json", runs, none, [&](int) {
    auto doc = velm::read_json(big);
    if (!doc) die("big.json: " + doc.error().message());
    return Kept<velm::Value>{big.size(), std::move(*doc)};
  }));
  // One thread, passing over white space by looking at the bytes (what
  // read_json does on one processor) or with the structural index.
  const std::string index_label = std::string("indexed/") + velm::json_index::kernel_name();
  for (const auto& [text, label] : {std::pair{&big, "big.json"}, {&compact, "compact"}}) {
    for (bool indexed : {false, true}) {
      const std::string name = std::string("read 1 thread ") + label + (indexed ? " " + index_label : " plain");
      print_row(measure(name, runs, none, [&](int) {
        auto doc = velm::detail::read_json_alone(*text, indexed);
        if (!doc) die(std::string(label) + ": " + doc.error().message());
        return Kept<velm::Value>{text->size(), std::move(*doc)};
      }));
    }
  }

  auto layers = [&] {
    std::vector<velm::Value> v;
    v.push_back(parse_json_or_die(big, "big.json"));
    v.push_back(parse_json_or_die(over, "over.json"));
    return v;
  };
  print_row(measure("merge_layers big.json + over.json", runs, layers, [&](std::vector<velm::Value>& v) {
    auto merged = velm::merge_layers(std::move(v), velm::MergeOptions{});
    if (!merged) die("merge: " + merged.error().message());
    return Kept<velm::Value>{big.size() + over.size(), std::move(*merged)};
  }));

  auto merged = velm::merge_layers(layers(), velm::MergeOptions{});
  if (!merged) die("merge: " + merged.error().message());
  const velm::Value& doc = *merged;
  for (bool pretty : {true, false}) {
    print_row(measure(pretty ? "write_json pretty (merged)" : "write_json compact (merged)", runs,
                      none, [&](int) {
                        std::string text = velm::write_json(doc, pretty);
                        return Kept<std::string>{text.size(), std::move(text)};
                      }));
  }
  // The rows above write into a new string each run, so they include growing it
  // and the first touch of every page. The command writes into a buffer reserved
  // once for the size of its inputs and already written (it held them); these
  // rows time the writer alone, the way the command runs it.
  std::string reused;
  reused.reserve(big.size() + over.size());
  for (bool pretty : {true, false}) {
    print_row(measure(pretty ? "write_json pretty (reused buffer)" : "write_json compact (reused buffer)",
                      runs, none, [&](int) {
                        reused.clear();
                        velm::write_json(reused, doc, pretty);
                        return Kept<int>{reused.size(), 0};
                      }));
  }
}

void run_toml(const std::string& dir, int runs) {
  velm::DocumentArena arena;  // for the document that the writer rows share
  const std::string big = read_file(dir + "/big.toml");
  auto none = [] { return 0; };

  print_header();
  Row velm_read = measure("read_toml big.toml", runs, none, [&](int) {
    auto doc = velm::read_toml(big);
    if (!doc) die("big.toml: " + doc.error().message());
    return Kept<velm::Value>{big.size(), std::move(*doc)};
  });
  print_row(velm_read);
  print_row(measure("toml++ parse big.toml", runs, none, [&](int) {
              bench::TomlppDocument doc;
              std::string error;
              if (!doc.parse(big, error)) die("toml++ on big.toml: " + error);
              return Kept<bench::TomlppDocument>{big.size(), std::move(doc)};
            }),
            &velm_read);

  auto velm_doc = velm::read_toml(big);
  if (!velm_doc) die("big.toml: " + velm_doc.error().message());
  bench::TomlppDocument peer_doc;
  std::string error;
  if (!peer_doc.parse(big, error)) die("toml++ on big.toml: " + error);
  if (velm_doc->as_object().size() != peer_doc.size()) die("velm and toml++ read different documents");

  Row velm_write = measure("write_toml pretty (big.toml)", runs, none, [&](int) {
    std::string text = velm::write_toml(*velm_doc, true);
    return Kept<std::string>{text.size(), std::move(text)};
  });
  print_row(velm_write);
  print_row(measure("toml++ write (big.toml)", runs, none, [&](int) {
              std::string text = peer_doc.write();
              return Kept<std::string>{text.size(), std::move(text)};
            }),
            &velm_write);
}

// The interpolation pass alone, on documents with 10 references per service. In a
// linear pass the time per reference stays flat once the document has outgrown the
// caches; below that, smaller documents are cheaper per reference.
void run_interp(const std::string& dir, int runs) {
  ::setenv("VELM_BENCH_ROOT", "/srv/bench", 1);
  std::printf("%-34s %9s %10s %9s %9s %10s\n", "operation", "refs", "median ms", "min ms", "max ms",
              "ns per ref");
  for (auto [label, refs] : {std::pair{"10k", 10'000}, {"100k", 100'000}, {"1m", 1'000'000}, {"3m", 3'000'000}}) {
    const std::string name = std::string("interp_") + label + ".json";
    const std::string text = read_file(dir + "/" + name);
    auto parsed = [&] { return parse_json_or_die(text, name.c_str()); };
    Row row = measure("interpolate_document " + name, runs, parsed, [&](velm::Value& doc) {
      auto resolved = velm::interpolate_document(std::move(doc), velm::process_env_lookup);
      if (!resolved) die(name + ": " + resolved.error().message());
      return Kept<velm::Value>{text.size(), std::move(*resolved)};
    });
    double med = median(row.seconds);
    auto [lo, hi] = std::minmax_element(row.seconds.begin(), row.seconds.end());
    std::printf("%-34s %9d %10.1f %9.1f %9.1f %10.0f\n", row.name.c_str(), refs, med * 1e3, *lo * 1e3,
                *hi * 1e3, med * 1e9 / refs);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--runs") {
    runs = std::atoi(std::string(args[1]).c_str());
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2 || runs < 1 || (args[0] != "json" && args[0] != "toml" && args[0] != "interp")) {
    std::fprintf(stderr, "usage: velm_core_bench [--runs N] json|toml|interp DATA_DIR\n");
    return 2;
  }
  const std::string dir(args[1]);
  if (args[0] == "json") {
    run_json(dir, runs);
  } else if (args[0] == "toml") {
    run_toml(dir, runs);
  } else {
    run_interp(dir, runs);
  }
  return 0;
}
