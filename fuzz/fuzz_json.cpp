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
// outcome and, when it succeeds, the verdict of checking the whole text. The
// key spots of an accepted text must cover every object outside arrays, one per
// entry, each on the opening quote of a string that reads as the entry's key.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/cores.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The byte offset of a spot, or the text's size when it lies past the text.
std::size_t offset_of(std::string_view text, velm::TextSpot spot) {
  std::size_t at = 0;
  for (std::uint64_t line = 1; line < spot.line; ++line) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return text.size();
    ++at;
  }
  for (std::uint64_t column = 1; column < spot.column; ++column) {
    if (at == text.size() || text[at] == '\n') return text.size();
    do ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
  }
  return at;
}

void check_key_spots(std::string_view text, const velm::Value& doc) {
  const velm::KeySpots spots = velm::json_key_spots(text, doc);
  if (!doc.is_object()) {
    if (!spots.empty()) fault("key spots for a document that is no object", text);
    return;
  }
  std::vector<const velm::Object*> open{&doc.as_object()};
  std::size_t objects = 0;
  while (!open.empty()) {
    const velm::Object& object = *open.back();
    open.pop_back();
    ++objects;
    for (std::size_t i = 0; i < object.size(); ++i) {
      const velm::Entry& e = object.entries()[i];
      const velm::TextSpot spot = spots.at(object, i);
      if (!spot.known()) fault("a key without a spot", text);
      const std::size_t at = offset_of(text, spot);
      if (at >= text.size() || text[at] != '"') fault("a key spot not on a quote", text);
      std::size_t end = at + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      auto key = velm::read_json(text.substr(at, end + 1 - at));
      if (!key || !key->is_string() || key->as_text() != e.key.view()) fault("a key spot on another key", text);
      if (e.value.is_object()) open.push_back(&e.value.as_object());
    }
  }
  if (spots.objects() != objects) fault("key spots for objects not in the document", text);

  // The walk in two parts, from a top-level key or from other quotes, gives
  // the spots of one walk.
  const velm::Object& top = doc.as_object();
  std::vector<std::size_t> splits;
  for (std::size_t i = 0; i < top.size(); i += 1 + top.size() / 6) splits.push_back(offset_of(text, spots.at(top, i)));
  for (std::size_t at = text.find('"', text.size() / 2), n = 0; at != std::string_view::npos && n < 2; ++n) {
    splits.push_back(at);
    at = text.find('"', at + 1);
  }
  for (std::size_t split : splits) {
    const velm::KeySpots two = velm::detail::json_key_spots_split(text, doc, split);
    if (two.objects() != spots.objects()) fault("a walk in two parts recorded other objects", text);
    open.assign(1, &top);
    while (!open.empty()) {
      const velm::Object& object = *open.back();
      open.pop_back();
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (two.at(object, i) != spots.at(object, i)) fault("a walk in two parts put a key elsewhere", text);
        const velm::Value& v = object.entries()[i].value;
        if (v.is_object()) open.push_back(&v.as_object());
      }
    }
  }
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
  check_key_spots(text, *doc);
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
