// Interpolation of arbitrary JSON documents: the pass either resolves with the
// same shape or fails with a message; it never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/inline_layer.hpp"
#include "core/interp/resolve.hpp"
#include "core/json.hpp"

namespace {

// Walks both trees together: arrays must match in length item by item, objects in keys and key
// order. At a string in `a`, `b` may hold anything, so {"a":"${X}"} matches {"a":[1]}; other
// scalars must be equal.
bool same_shape(const velm::Value& a, const velm::Value& b) {
  if (a.is_array()) {
    if (!b.is_array() || a.as_array().size() != b.as_array().size()) return false;
    for (std::size_t i = 0; i < a.as_array().size(); ++i) {
      if (!same_shape(a.as_array()[i], b.as_array()[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (!b.is_object() || a.as_object().size() != b.as_object().size()) return false;
    const auto& x = a.as_object().entries();
    const auto& y = b.as_object().entries();
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!(x[i].key == y[i].key) || !same_shape(x[i].value, y[i].value)) return false;
    }
    return true;
  }
  return a.is_string() || a == b;  // a string may become any value; nothing else changes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = velm::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
  // Unreadable inputs and documents whose top level is not an object are skipped.
  if (!doc || !doc->is_object()) return 0;
  const velm::EnvLookup env = [](std::string_view name) -> std::optional<velm::EnvValue> {
    // Names longer than three characters are unset; shorter ones give an array whose first item is
    // a string referring to the same name again.
    if (name.size() > 3) return std::nullopt;
    std::string raw = "[\"${" + std::string(name) + "}\", 1]";
    return velm::EnvValue{raw, velm::parse_inline_value(raw)};
  };
  // The copy is taken before interpolate_document consumes the document.
  velm::Value copy = velm::deep_copy(*doc);
  auto result = velm::interpolate_document(std::move(*doc), env);
  if (result) {
    if (!same_shape(copy, *result)) std::abort();
  } else if (result.error().message().empty()) {
    std::abort();
  }
  return 0;
}
