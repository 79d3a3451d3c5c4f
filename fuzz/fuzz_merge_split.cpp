// libFuzzer target: a layer merge split across two threads must give exactly
// what merging alone gives, the merged document or the error (the first
// conflict in merge order, with its path), deep, strict and shallow. The first
// twelve bytes choose the split: the member the second thread starts after,
// the size of the blocks the threads claim, and the order in which they take
// members (up to 32 turns, one bit each); and the top-level members of the
// last layer whose every scalar changes kind, so that strict merges meet
// conflicts in several members (one bit each). The rest is cut at each NUL
// byte into texts, and those that read as JSON objects are the layers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/arena.hpp"
#include "core/cores.hpp"
#include "core/json.hpp"
#include "core/merge.hpp"

namespace {

std::vector<velm::Value> copies(const std::vector<velm::Value>& layers) {
  std::vector<velm::Value> out;
  for (const velm::Value& layer : layers) out.push_back(velm::deep_copy(layer));
  return out;
}

// `v` with every scalar of another kind: numbers and booleans become strings,
// strings nulls, and nulls numbers.
void retype(velm::Value& v) {
  std::vector<velm::Value*> pending{&v};
  while (!pending.empty()) {
    velm::Value* at = pending.back();
    pending.pop_back();
    if (at->is_object()) {
      for (velm::Entry& e : at->as_object().entries()) pending.push_back(&e.value);
    } else if (at->is_array()) {
      for (velm::Value& item : at->as_array()) pending.push_back(&item);
    } else if (at->is_null()) {
      *at = velm::Value::from_int(0);
    } else {
      *at = at->kind() == velm::Kind::String ? velm::Value() : velm::Value::string("x");
    }
  }
}

std::string outcome(std::expected<velm::Value, velm::MergeError> merged) {
  return merged ? velm::write_json(*merged, false) : "error: " + merged.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velm::StandbyThread standby;
  constexpr std::size_t kHeader = 12;
  if (size < kHeader) return 0;
  velm::DocumentArena arena;
  std::string_view input(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
  std::vector<velm::Value> layers;
  for (std::size_t from = 0; from <= input.size();) {
    std::size_t to = input.find('\0', from);
    if (to == std::string_view::npos) to = input.size();
    auto doc = velm::read_json(input.substr(from, to - from));
    if (doc && doc->is_object()) layers.push_back(std::move(*doc));
    from = to + 1;
  }
  if (layers.size() < 2) return 0;
  std::uint32_t retyped;
  std::memcpy(&retyped, data + 8, sizeof retyped);
  velm::Object::Entries& last = layers.back().as_object().entries();
  for (std::size_t k = 0; k < last.size() && k < 32; ++k) {
    if ((retyped >> k & 1) != 0) retype(last[k].value);
  }

  velm::detail::MergeSplit split;
  split.after_members = data[0] % 16;
  split.block = data[1] % 8;
  std::uint32_t bits;
  std::memcpy(&bits, data + 4, sizeof bits);
  std::string turns;
  for (std::size_t t = 0; t < data[2] % 33u; ++t) turns += (bits >> t & 1) != 0 ? 'b' : 'f';
  split.turns = turns;
  const auto alone = velm::detail::MergeSplit::timed(std::chrono::nanoseconds::max());
  const auto timed = velm::detail::MergeSplit::timed(std::chrono::nanoseconds(data[3] % 2 == 0 ? 0 : 2000));

  for (velm::MergeOptions options : {velm::MergeOptions{}, velm::MergeOptions{true, false},
                                     velm::MergeOptions{false, true}, velm::MergeOptions{true, true}}) {
    const std::string expected = outcome(velm::detail::merge_layers_split(copies(layers), options, alone));
    for (const velm::detail::MergeSplit& how : {split, timed}) {
      const std::string got = outcome(velm::detail::merge_layers_split(copies(layers), options, how));
      if (got != expected) {
        std::fprintf(stderr, "a split merge (strict %d, shallow %d) differs from merging alone\n%s\n%s\n",
                     options.strict, options.shallow, expected.c_str(), got.c_str());
        std::abort();
      }
    }
  }
  return 0;
}
