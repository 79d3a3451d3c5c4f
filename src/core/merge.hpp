// The layer merge: fold layer documents left to right, deep or shallow, with an optional kind check.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace velm {

struct MergeOptions {
  bool strict = false;
  bool shallow = false;
};

// A replacement that changes the kind of a value under `strict`.
struct MergeError {
  std::vector<std::string> path;
  const char* expected;
  const char* found;

  std::string message() const;  // "type conflict at `{}`: {} would be replaced by {}"
};

// Consumes the layers; returns the merged object. A layer whose top-level
// members take a while to merge is merged by two threads (see merge_top).
std::expected<Value, MergeError> merge_layers(std::vector<Value> layers, MergeOptions options);

namespace detail {
// merge_layers with the second thread starting once a layer's members have
// taken `split_after` to merge: zero starts it after the first member.
std::expected<Value, MergeError> merge_layers_split(std::vector<Value> layers, MergeOptions options,
                                                    std::chrono::nanoseconds split_after);
}  // namespace detail

}  // namespace velm
