// Random documents for the tests of the merge and of what follows it.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.hpp"

namespace velm::testing {

// Objects of every width (searched by scan and through an index, growing past
// the index's threshold as keys are added) at every depth, meeting objects,
// empty objects, arrays and scalars under the same keys in all combinations.
inline Value random_tree(std::uint64_t& seed, int depth) {
  auto next = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  Value obj = Value::object();
  const std::uint64_t width = next(4) == 0 ? 10 + next(30) : next(6);
  for (std::uint64_t k = 0; k < width; ++k) {
    std::string key = next(8) == 0 ? "a key too long to sit inline " + std::to_string(next(40)) : "k" + std::to_string(next(40));
    Value value;
    switch (depth > 0 ? next(6) : next(3)) {
      case 0: value = Value::from_int(static_cast<std::int64_t>(next(100))); break;
      case 1: value = Value::string("s" + std::to_string(next(10))); break;
      case 2: value = Value::array(); break;
      default: value = random_tree(seed, depth - 1); break;
    }
    obj.as_object().insert(key, std::move(value));
  }
  return obj;
}

}  // namespace velm::testing
