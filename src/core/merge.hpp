// The layer merge: fold layer documents left to right, deep or shallow, with an optional kind check.
#pragma once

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

// Consumes the layers; returns the merged object.
std::expected<Value, MergeError> merge_layers(std::vector<Value> layers, MergeOptions options);

}  // namespace velm
