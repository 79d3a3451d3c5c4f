// libFuzzer target: arbitrary bytes through the JSON reader. A refused input must
// carry a position inside the text; an accepted one must survive write-then-read
// in both layouts and be written the same way twice. Reading with a second thread
// split off (at a point chosen by the input's first byte, waiting for it or not
// by its second) must give the same document or the same fault, and writing with
// a second thread the same text, also when its members are handed over apart and
// put in place afterwards, and when they go into storage that is free (as the
// command reuses its input buffer). The second thread is, by the second byte, a
// standby thread kept for the whole run, as the command keeps one, or a thread
// of its own. Reading the text as not yet checked for UTF-8 must give the same
// outcome and, when it succeeds, the verdict of checking the whole text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/cores.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velm::StandbyThread standby;
  struct Standby {
    velm::StandbyThread* kept = velm::detail::current_standby;
    explicit Standby(bool use) {
      if (!use) velm::detail::current_standby = nullptr;
    }
    ~Standby() { velm::detail::current_standby = kept; }
  } scope(size >= 2 && (data[1] & 2) != 0);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = velm::read_json(text);
  bool utf8 = false;
  auto unchecked = velm::read_json_unchecked(text, utf8);
  if (unchecked.has_value() != doc.has_value()) fault("an unchecked read disagrees on success", text);
  if (doc && utf8 != velm::is_valid_utf8(text)) fault("the UTF-8 check while reading disagrees", text);
  std::size_t near = size == 0 ? 0 : data[0] * size / 256;
  bool wait = size < 2 || (data[1] & 1) != 0;  // else the first thread may read the part itself
  auto split = velm::detail::read_json_split(text, near, wait);
  if (split.has_value() != doc.has_value()) fault("a split read disagrees on success", text);
  if (doc ? !(*split == *doc) : split.error().message() != doc.error().message()) {
    fault("a split read differs", text);
  }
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
    std::string split_written;
    velm::detail::write_json_split(split_written, *doc, pretty, 0);
    if (split_written != written) fault("a split write differs", written);
    std::string main;
    velm::DetachedMembers detached;
    velm::detail::write_json_split(main, *doc, pretty, 0, &detached);
    std::string joined;
    for (std::string_view piece : detached.pieces(main)) joined += piece;
    if (joined != written) fault("members handed over apart differ once put in place", written);
    // Once more into storage that is mapped and free, as the command writes:
    // the second thread's members go into it from the top down. Kept from run
    // to run, so that its pages stay mapped.
    static std::string reused;
    reused.clear();
    reused.reserve(512 * 1024);
    velm::DetachedMembers in_reused;
    in_reused.reuse_below = reused.capacity();
    velm::detail::write_json_split(reused, *doc, pretty, 0, &in_reused);
    joined.clear();
    for (std::string_view piece : in_reused.pieces(reused)) joined += piece;
    if (joined != written) fault("members written into reused storage differ once put in place", written);
  }
  return 0;
}
