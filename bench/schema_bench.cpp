// Schema checks alone: the layers loaded and merged once, the schema compiled, then
// the verdict timed over the merged document. Prints one JSON line of milliseconds.
//
//   velm_schema_bench SCHEMA RUNS FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/load.hpp"
#include "core/merge.hpp"
#include "core/schema/schema.hpp"

namespace {

// Milliseconds on the steady clock between `start` and now, kept as a double so times below one
// millisecond keep their fraction.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: velm_schema_bench SCHEMA RUNS FILE...\n");
    return 2;
  }
  const std::string schema_path = argv[1];
  // A RUNS that atoi reads as zero, negative or not a number becomes 1, so `times` always has an
  // element to sort and index.
  const int runs = std::max(1, std::atoi(argv[2]));
  std::vector<std::string> files(argv + 3, argv + argc);
  auto layers = velm::load_layers(files, std::nullopt);
  if (!layers) {
    std::fprintf(stderr, "%s\n", layers.error().chain_text().c_str());
    return 1;
  }
  std::vector<velm::Value> docs;
  // Each layer's doc is moved out; only `docs` is used afterwards.
  for (auto& layer : *layers) docs.push_back(std::move(layer.doc));
  auto merged = velm::merge_layers(std::move(docs), velm::MergeOptions{});
  if (!merged) return 1;

  // compile_ms covers reading the schema file as well as compiling it.
  auto start = std::chrono::steady_clock::now();
  auto validator = velm::schema::Validator::from_file(schema_path);
  const double compile_ms = ms_since(start);
  if (!validator) {
    std::fprintf(stderr, "%s\n", validator.error().chain_text().c_str());
    return 1;
  }
  std::vector<double> times;
  bool valid = false;
  for (int i = 0; i < runs; ++i) {
    start = std::chrono::steady_clock::now();
    auto verdict = validator->is_valid(*merged);
    times.push_back(ms_since(start));
    if (!verdict) return 1;
    // `valid` keeps the verdict of the last run; a run whose check fails ends the program with
    // status 1.
    valid = *verdict;
  }
  std::sort(times.begin(), times.end());
  // is_valid_ms is times[size/2], the upper middle for an even count: with 4 runs the
  // third-fastest, not the mean of the middle two.
  std::printf("{\"compile_ms\": %.3f, \"is_valid_ms\": %.3f, \"min_ms\": %.3f, \"valid\": %s}\n", compile_ms,
              times[times.size() / 2], times.front(), valid ? "true" : "false");
  return 0;
}
