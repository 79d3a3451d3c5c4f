// JSON text form of a Value: an exact reader with positioned errors and a pretty/compact writer.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/origin/key_spots.hpp"
#include "core/value.hpp"

namespace velm {

struct JsonSyntaxError {
  const char* what;  // one of the fixed texts of the reader
  std::size_t line;
  std::size_t column;

  std::string message() const;  // "{what} at line {line} column {column}"
};

// Nesting deeper than this many arrays and objects is refused.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Large texts are read by two threads: one from the start, one from a member
// of the top-level object or array near the middle (found as a line of its
// own). The result and every error are those of reading alone.
std::expected<Value, JsonSyntaxError> read_json(std::string_view text);
// read_json for a text not yet checked for UTF-8 (read_json takes any bytes
// in strings as they are): after a successful read, `utf8` tells whether the
// text is UTF-8, as every byte outside strings was then ASCII and every string
// was checked. After a fault it is left as it was and nothing is known.
std::expected<Value, JsonSyntaxError> read_json_unchecked(std::string_view text, bool& utf8);

// The spots of the keys of `doc`'s objects outside arrays, `doc` being what
// read_json made of `text`. Should the text not match the document, what was
// recorded before the walk found out.
KeySpots json_key_spots(std::string_view text, const Value& doc);

// json_key_spots for a large text, shared by two threads. One walks from the
// start (walk_front). The other, once it is free, takes the back half of what
// is left from a top-level member on (walk_back), when the top-level keys each
// begin a line. take() gives exactly the spots of json_key_spots, however the
// work fell; call it once both calls have returned, on the thread of
// walk_back. Without walk_back, walk_front walks alone.
class SharedKeyWalk {
 public:
  SharedKeyWalk(std::string_view text, const Value& doc);
  ~SharedKeyWalk();
  SharedKeyWalk(const SharedKeyWalk&) = delete;
  SharedKeyWalk& operator=(const SharedKeyWalk&) = delete;

  void walk_front();
  void walk_back();
  // walk_back from the top-level key whose quote is at `offset`, taken to be
  // one: the front finds out. For walk_back and tests.
  void walk_back_from(std::size_t offset);
  KeySpots take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {
// json_key_spots walked in two parts, the second from the top-level key whose
// quote is at `split`; a split anywhere else, or one that the first part does
// not meet as it expects, leaves the first part to walk alone. For tests: the
// spots are those of json_key_spots.
KeySpots json_key_spots_split(std::string_view text, const Value& doc, std::size_t split);

// read_json with the second thread starting at the first split point at or
// after `near`, whatever the text's size. Unless `wait`, the first thread reads
// the second one's part itself when it gets there before that one started.
std::expected<Value, JsonSyntaxError> read_json_split(std::string_view text, std::size_t near, bool wait = true);

// read_json on one thread, whatever the text's size: with the structural index
// (when `indexed` and the processor has a vector unit to build it) or without.
// With `utf8`, as read_json_unchecked. For tests, the fuzz comparison of the
// two readings and the benchmark.
std::expected<Value, JsonSyntaxError> read_json_alone(std::string_view text, bool indexed, bool* utf8 = nullptr);
}  // namespace detail

// The members of a large document that the writer's second thread wrote,
// handed over as they are instead of being copied in after the others: a
// caller that sends the text out with one gathering write saves that copy.
// They belong at offset `at` of the text; `text` holds them last first, the
// k-th ending at ends[k], and `tail` those after them, in order. When the
// first thread had to go on in new storage, `head` comes before the text.
//
// Set `reuse_below` to the bytes at the start of the output string's storage
// that are mapped already and free (the inputs were read there): the second
// thread then puts what it writes into that storage, from its top down, as
// far as the first thread leaves room, instead of into new pages.
struct DetachedMembers {
  std::size_t reuse_below = 0;
  std::size_t at = 0;
  std::string text;
  std::vector<std::size_t> ends;
  std::string_view head;  // in `kept`
  std::string_view tail;  // in the output string's storage, or in `kept`
  std::string kept;       // that storage, when the first thread went on in new storage

  // `main`, the text they were detached from, and the members, as pieces in order.
  std::vector<std::string_view> pieces(std::string_view main) const;
};

// `doc` holds no non-finite float (the output check refuses them first).
std::string write_json(const Value& doc, bool pretty);
void write_json(std::string& out, const Value& doc, bool pretty);
// Writes `doc` unless it holds a non-finite float; then returns false, and `out`
// holds an unfinished text. Lets the output stage check and write in one walk.
// Once a megabyte of a top-level object or array is written, a second thread
// writes its remaining members from the back; they are copied in after the
// others, or, when `detached` is given, handed over through it.
bool write_json_checked(std::string& out, const Value& doc, bool pretty, DetachedMembers* detached = nullptr);

namespace detail {
// write_json_checked with the second thread starting once `split_from` bytes
// are written.
bool write_json_split(std::string& out, const Value& doc, bool pretty, std::size_t split_from,
                      DetachedMembers* detached = nullptr);

// Lets a test put the split writer's two threads in a fixed order. Once the
// second thread runs, the first calls it before taking each further member and
// when it takes no more; the second before taking each member and when done.
// Null, and not called, otherwise.
enum class SplitStep { FrontTakes, FrontDone, BackTakes, BackDone };
extern void (*split_step_hook)(SplitStep);
}  // namespace detail

// Lines of text with compact JSON values in them, written into one string
// through one buffer: for outputs made of many small values, where starting
// the writer for each value would cost more than writing it.
class JsonLineWriter {
 public:
  explicit JsonLineWriter(std::string& out);
  ~JsonLineWriter();  // `out` then holds what was written, and no more
  JsonLineWriter(const JsonLineWriter&) = delete;
  JsonLineWriter& operator=(const JsonLineWriter&) = delete;

  void text(std::string_view text);
  // `v` as compact JSON; false, with nothing written, when it holds a
  // non-finite float, which JSON cannot spell.
  bool value(const Value& v);
  std::size_t size() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Shortest round-trip digits of a finite double, and the power of ten of the
// first digit: 1234.5 gives "12345" and 3. Shared by every writer that spells floats.
struct FloatDigits {
  char digits[20];
  int count;
  int exponent;
};
FloatDigits float_digits(double value) noexcept;

}  // namespace velm
