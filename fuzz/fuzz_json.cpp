// libFuzzer target: arbitrary bytes through the JSON reader. A refused input must
// carry a position inside the text; an accepted one must survive write-then-read
// in both layouts and be written the same way twice.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = velm::read_json(text);
  if (!doc) {
    const velm::JsonSyntaxError& e = doc.error();
    if (e.line == 0 || e.column > size) fault("error position outside the text", e.message());
    return 0;
  }
  for (bool pretty : {false, true}) {
    std::string written = velm::write_json(*doc, pretty);
    auto again = velm::read_json(written);
    if (!again) fault("written text does not read back", written);
    if (!(*again == *doc)) fault("round trip changed the document", written);
    if (velm::write_json(*again, pretty) != written) fault("second write differs", written);
  }
  return 0;
}
