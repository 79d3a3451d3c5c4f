// libFuzzer target: arbitrary bytes read twice on one thread, once passing over
// white space with the structural index and once looking at the bytes. Both
// readings must give the same document and the same UTF-8 verdict, or the same
// fault at the same place. The index's tokens must be where a byte-by-byte walk
// puts them: every bracket, brace, colon and comma outside strings, every
// opening quote, and the first byte of every other run outside strings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_index.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool utf8_plain = false, utf8_indexed = true;
  auto plain = velm::detail::read_json_alone(text, false, &utf8_plain);
  auto indexed = velm::detail::read_json_alone(text, true, &utf8_indexed);
  if (indexed.has_value() != plain.has_value()) fault("the readings disagree on success", text);
  if (plain) {
    if (!(*indexed == *plain)) fault("the readings made different documents", text);
    if (utf8_indexed != utf8_plain) fault("the readings disagree on UTF-8", text);
  } else if (indexed.error().message() != plain.error().message()) {
    fault("the readings report different faults", text);
  }
  if (!velm::json_index::available()) return 0;
  const std::vector<std::uint32_t> expected = velm::json_index::detail::tokens_one_by_one(text);
  velm::json_index::Cursor cursor(text);
  std::size_t k = 0;
  // Offsets asked for in steps chosen by the text, as a reader asks.
  for (std::uint32_t at = 0; at <= size; at += 1 + (at < size ? data[at] % 3 : 0)) {
    while (k < expected.size() && expected[k] < at) ++k;
    const std::uint32_t want = k < expected.size() ? expected[k] : static_cast<std::uint32_t>(size);
    if (cursor.next_after(at) != want) fault("a token out of place", text);
  }
  return 0;
}
