// libFuzzer target: the layer merge on arbitrary documents. The input is cut at
// each NUL byte into texts; those that read as JSON objects are the layers.
// A deep merge without a kind check must give what the rule gives when it is
// applied one member at a time, key order included, whether the layers are
// merged by one thread or with a second one taking top-level members from the
// back (its start chosen by the last byte). A strict merge must agree with the
// rule whenever it succeeds, and a conflict it reports must be one between two
// kinds. Shallow merges run too, for faults the sanitizers see.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/arena.hpp"
#include "core/cores.hpp"
#include "core/json.hpp"
#include "core/merge.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The rule, one member at a time: objects merge key by key, anything else is replaced.
void merge_by_rule(velm::Value& target, velm::Value incoming) {
  if (!target.is_object() || !incoming.is_object()) {
    target = std::move(incoming);
    return;
  }
  for (velm::Entry& entry : incoming.as_object().take_entries()) {
    if (velm::Value* existing = target.as_object().find(entry.key.view())) {
      merge_by_rule(*existing, std::move(entry.value));
    } else {
      target.as_object().append_new(std::move(entry.key), std::move(entry.value));
    }
  }
}

std::vector<velm::Value> copies(const std::vector<velm::Value>& layers) {
  std::vector<velm::Value> out;
  for (const velm::Value& layer : layers) out.push_back(velm::deep_copy(layer));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velm::StandbyThread standby;
  velm::DocumentArena arena;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<velm::Value> layers;
  for (std::size_t from = 0; from <= size;) {
    std::size_t to = input.find('\0', from);
    if (to == std::string_view::npos) to = size;
    auto doc = velm::read_json(input.substr(from, to - from));
    if (doc && doc->is_object()) layers.push_back(std::move(*doc));
    from = to + 1;
  }
  if (layers.empty()) return 0;

  velm::Value expected = velm::Value::object();
  for (const velm::Value& layer : layers) merge_by_rule(expected, velm::deep_copy(layer));
  const std::string expected_text = velm::write_json(expected, false);

  const auto alone = std::chrono::nanoseconds::max();
  const auto split = std::chrono::nanoseconds(size > 0 && (data[size - 1] & 1) != 0 ? 0 : 1000);
  for (auto after : {alone, split}) {
    auto deep = velm::detail::merge_layers_split(copies(layers), {}, velm::detail::MergeSplit::timed(after));
    if (!deep) fault("a deep merge failed", expected_text);
    if (velm::write_json(*deep, false) != expected_text) fault("a deep merge differs from the rule", expected_text);

    auto strict = velm::detail::merge_layers_split(copies(layers), {true, false}, velm::detail::MergeSplit::timed(after));
    if (strict && velm::write_json(*strict, false) != expected_text) {
      fault("a strict merge differs from the rule", expected_text);
    }
    if (!strict && std::string_view(strict.error().expected) == strict.error().found) {
      fault("a strict merge reports a conflict between equal kinds", strict.error().message());
    }
    (void)velm::detail::merge_layers_split(copies(layers), {false, true}, velm::detail::MergeSplit::timed(after));
  }
  return 0;
}
