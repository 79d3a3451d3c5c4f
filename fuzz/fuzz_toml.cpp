// libFuzzer target: arbitrary bytes through the TOML reader. Refused input must
// give a well-formed error frame; accepted input must survive write-then-read in
// both layouts and be written the same way twice, and read the same with key
// spots, each spot inside the text at a key that decodes to its member's key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/core/test_toml_spots_support.hpp"
#include "../tests/core/test_toml_support.hpp"
#include "core/origin/key_spots.hpp"
#include "core/datetime.hpp"
#include "core/toml.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Every date-time the reader stores is already in canonical form.
void check_datetimes(const velm::Value& v, std::size_t depth = 0) {
  if (depth > velm::kTomlMaxDepth) fault("document deeper than the reader's limit", "");
  if (v.is_datetime()) {
    auto canonical = velm::canonical_datetime(v.as_text());
    if (!canonical || *canonical != v.as_text()) fault("date-time not canonical", v.as_text());
  } else if (v.is_array()) {
    for (const velm::Value& item : v.as_array()) check_datetimes(item, depth + 1);
  } else if (v.is_object()) {
    for (const velm::Entry& e : v.as_object()) check_datetimes(e.value, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = velm::read_toml(text);
  if (!doc) {
    std::string message = doc.error().message();
    std::size_t lines = 0;
    for (char c : message) lines += c == '\n';
    if (lines != 5 || message.back() != '\n' || !valid_utf8(message)) fault("malformed error frame", message);
    return 0;
  }
  if (!doc->is_object()) fault("top level is not a table", "");
  check_datetimes(*doc);
  {
    velm::KeySpots spots;
    auto spotted = velm::read_toml(text, &spots);
    if (!spotted || !(*spotted == *doc)) fault("reading with key spots gives another result", text);
    std::string wrong = velm::toml_test::check_key_spots(text, spotted->as_object(), spots);
    if (!wrong.empty()) fault("key spot does not start its key", wrong);
  }
  velm::Value expected = velm::toml_test::in_writer_order(*doc);
  for (bool pretty : {false, true}) {
    std::string written = velm::write_toml(*doc, pretty);
    auto back = velm::read_toml(written);
    if (!back) fault("written text does not read back", written + "\n" + back.error().message());
    if (!(*back == expected)) fault("read back a different document", written);
    if (velm::write_toml(*back, pretty) != written) fault("second write differs", written);
  }
  return 0;
}
