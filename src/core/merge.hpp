// The layer merge: fold layer documents left to right, deep or shallow, with an optional kind check.
#pragma once

#include <chrono>
#include <expected>
#include <cstddef>
#include <string>
#include <string_view>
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
// How merge_layers shares a layer's top-level members with a second thread.
// merge_layers itself starts it by time; tests choose every step.
struct MergeSplit {
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  // The second thread starts once a layer's members have taken this long to
  // merge (zero: before the first), while two or more are left ...
  std::chrono::nanoseconds after = std::chrono::nanoseconds::max();
  // ... or, when set, once this many members were taken from the front.
  std::size_t after_members = kNever;
  // How many members each thread claims at a time; 0 as TwoEndedRange chooses.
  std::size_t block = 0;
  // Once the second thread has started, which thread takes each next member
  // ('f' the front one, 'b' the back one): each waits for its turn, or for
  // the other to end. Past the last turn both go on freely.
  std::string_view turns;

  static MergeSplit timed(std::chrono::nanoseconds after) noexcept {
    MergeSplit split;
    split.after = after;
    return split;
  }
};

std::expected<Value, MergeError> merge_layers_split(std::vector<Value> layers, MergeOptions options,
                                                    const MergeSplit& split);
}  // namespace detail

}  // namespace velm
