// Where the keys of a JSON layer stand: a walk over the text beside the
// document read from it.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_scan.hpp"
#include "core/origin/key_spots.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velm {

using namespace json_scan;

// ---- key spots ---------------------------------------------------------------

namespace {

// The walk below goes over a text that read_json accepted, but stays inside
// the text whatever it holds: each step checks for the end, and a null cursor
// means the text is not what was expected.

// Past the white space at `p`. Most runs are empty or the one space after a
// colon; the rest, line breaks and indentation, go sixteen bytes at a time.
[[gnu::always_inline]] inline const char* skip_ws_from(const char* p, const char* end) noexcept {
  if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
  if (end - p >= 2 && *p == ' ' && static_cast<unsigned char>(p[1]) > ' ') return p + 1;
  return skip_ws_run(p, end);
}

// Past the closing quote of the string whose opening quote is just before `p`.
const char* skip_string_body(const char* p, const char* end) noexcept {
  for (;;) {
    p = skip_plain_string(p, end);
    if (p == end || static_cast<unsigned char>(*p) < 0x20) return nullptr;
    if (*p == '"') return p + 1;
    if (end - p < 2) return nullptr;
    p += 2;  // a backslash and the character after it; \uXXXX goes on as plain text
  }
}

// The first quote or bracket from `p` on, or `end`.
const char* next_structural(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // With bit 5 set, '[' reads as '{' and ']' as '}', and no other byte does.
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                     _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                                  _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
    if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0) return p + std::countr_zero(mask);
  }
#endif
  for (; p != end; ++p) {
    if (*p == '"' || *p == '[' || *p == ']' || *p == '{' || *p == '}') return p;
  }
  return end;
}

// Past the array or object whose opening bracket is at `p`.
const char* skip_container(const char* p, const char* end) noexcept {
  std::size_t depth = 0;
  for (;;) {
    p = next_structural(p, end);
    if (p == end) return nullptr;
    const char c = *p++;
    if (c == '"') {
      if ((p = skip_string_body(p, end)) == nullptr) return nullptr;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (--depth == 0) {
      return p;
    }
  }
}

// Bytes that end a number, `true`, `false` or `null`.
constexpr auto kWordStop = [] {
  std::array<bool, 256> t{};
  for (char c : {' ', '\n', '\t', '\r', ',', '}', ']'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Past the number, `true`, `false` or `null` at `p`.
const char* skip_word(const char* p, const char* end) noexcept {
  const char* const start = p;
  while (p != end && !kWordStop[static_cast<unsigned char>(*p)]) ++p;
  return p == start ? nullptr : p;
}

// The key whose quote is at `p`, decoded into `key` (which may point into
// `scratch`): past its closing quote, or null. Inlined into the walk's loop,
// which meets it at every member.
[[gnu::always_inline]] inline const char* read_key(const char* p, const char* end, std::string& scratch,
                                                    std::string_view& key) {
  const char* body = p + 1;
  const char* q = skip_plain_string(body, end);
  if (q != end && *q == '"') {
    key = std::string_view(body, static_cast<std::size_t>(q - body));
    return q + 1;
  }
  // Escapes: the string token read as the reader reads it, which leaves the
  // reader itself as it was (a second caller inside it changed how the
  // compiler laid out its hot loop).
  const char* after = skip_string_body(body, end);
  if (after == nullptr) return nullptr;
  auto decoded = read_json(std::string_view(p, static_cast<std::size_t>(after - p)));
  if (!decoded || !decoded->is_string()) return nullptr;
  scratch.assign(decoded->as_text());
  key = scratch;
  return after;
}

// Walks a text and the document read from it in lockstep, one object outside
// arrays at a time, with a stack of the objects entered instead of recursion.
//
// A key that repeats holds the value of its last occurrence, which is not
// known to be the last one until its object closes. So a member's value that
// does not match the document (an earlier occurrence, say an object where the
// document holds a number or an object with other keys) only makes that
// member's spot unknown; a later occurrence sets it again. An object closes
// well when every entry was met and every spot is known; otherwise it is not
// recorded and the member holding it in the object around gets an unknown
// spot in turn. The document's objects met by an earlier occurrence are met
// by the last one too, whose record replaces theirs.
//
// The walk can be shared at a top-level member: one walker goes from the
// start and stops at that member's key (run with a hook that says so), and
// another walks from there to the end (run_back) into spots of its own,
// which the first then takes (take_back). From a member's key on, the walk
// depends only on the text, the document and the count of members met so
// far, so when the first walker reaches the key with the count the second
// started from, the two give exactly the spots of one walk.
class SpotWalker {
 public:
  SpotWalker(std::string_view text, KeySpots& out) noexcept
      : begin_(text.data()), end_(text.data() + text.size()), finder_(text), out_(out) {}
  // For run_back from `from`: lines are counted from the line that holds it.
  SpotWalker(std::string_view text, KeySpots& out, std::size_t from) noexcept
      : begin_(text.data()), end_(text.data() + text.size()), finder_(text, from), out_(out) {}

  // The hook of a walk that goes to the end.
  struct NoHook {
    bool operator()(const char*, std::size_t) const noexcept { return false; }
  };

  // From the start, to the end or to where `hook(key, members met)` says to
  // stop, asked before each top-level member.
  template <class Hook = NoHook>
  void run(const Object& top, Hook&& hook = NoHook{}) {
    const char* p = skip_ws_from(begin_, end_);
    if (p == end_ || *p != '{') return;
    enter(top, 0);
    walk(open(p), hook);
  }

  // From the key of the top-level member whose quote is at `from`, taken to
  // be the one of `top`'s entry `index`, to the end.
  void run_back(const Object& top, const char* from, std::size_t index) {
    enter(top, 0);
    Frame& f = frames_.back();
    for (std::size_t i = 0; i < f.size; ++i) out_.spot(f.first + i) = kUntouched;
    f.next = index;
    keep_top_ = true;
    NoHook none;
    walk(from, none);
  }

  bool stopped() const noexcept { return stopped_at_ != nullptr; }

  // This walker stopped where `back` started: its spots join these, lines
  // counted from the start, as one walk would have left them.
  void take_back(SpotWalker& back) {
    const std::uint64_t lines_before = finder_.at(static_cast<std::size_t>(stopped_at_ - begin_)).line - 1;
    KeySpots& spots = back.out_;
    for (std::size_t i = 0; i < spots.spot_count(); ++i) {
      TextSpot& spot = spots.spot(i);
      if (spot.known() && spot != kUntouched) spot.line += lines_before;
    }
    const std::size_t shift = out_.absorb(spots);
    if (!back.top_closed_) return;  // the walk ended inside: the top object is not recorded
    Frame& f = frames_.front();
    const Frame& b = back.top_;
    for (std::size_t i = 0; i < f.size; ++i) {
      const TextSpot spot = out_.spot(shift + b.first + i);
      if (spot != kUntouched) out_.spot(f.first + i) = spot;
    }
    f.next = b.next;
    f.mismatch = f.mismatch || b.mismatch;
    f.unknown = f.unknown || b.unknown;
    frames_.resize(1);
    close();
  }

 private:
  // A spot the back walker has not set, in its top object's run.
  static constexpr TextSpot kUntouched{~std::uint64_t{0}, ~std::uint64_t{0}};

  // On a key's quote or the innermost object's closing brace.
  template <class Hook>
  void walk(const char* p, Hook& hook) {
    while (p != nullptr) {
      if (*p == '}') {
        close();
        if (frames_.empty()) return;
        p = after_member(p + 1);
        continue;
      }
      const std::size_t depth = frames_.size();
      if (depth == 1 && hook(p, frames_.back().next)) {
        stopped_at_ = p;
        return;
      }
      p = member(frames_.back(), p);
      if (frames_.size() == depth) p = after_member(p);
    }
  }

  struct Frame {
    const Object* object;
    std::size_t first;          // of its spots in out_, one per entry
    std::size_t size;           // its entries
    std::size_t next = 0;       // the entries met so far: a new key is entries()[next]
    std::size_t in_parent = 0;  // the index of the member holding this object in the frame below
    bool mismatch = false;      // a key not in the document, met out of turn
    bool unknown = false;       // a spot was made unknown
  };

  void enter(const Object& object, std::size_t in_parent) {
    Frame& f = frames_.emplace_back();
    f.object = &object;
    f.first = out_.reserve(object.size());
    f.size = object.size();
    f.in_parent = in_parent;
    // The document was read a while ago and is out of the cache: the objects
    // this one holds are asked for now, while the text before them is walked.
    for (const Entry& entry : object.entries()) {
      if (entry.value.is_object()) prefetch_node(entry.value);
    }
  }

  // Past an object's opening brace at `p`: on its first key or its closing brace.
  const char* open(const char* p) const noexcept {
    p = skip_ws_from(p + 1, end_);
    return p != end_ && (*p == '"' || *p == '}') ? p : nullptr;
  }

  // After a member's value: on the next key or the closing brace.
  const char* after_member(const char* p) const noexcept {
    if (p == nullptr) return nullptr;
    p = skip_ws_from(p, end_);
    if (p == end_) return nullptr;
    if (*p == '}') return p;
    if (*p != ',') return nullptr;
    p = skip_ws_from(p + 1, end_);
    return p != end_ && *p == '"' ? p : nullptr;
  }

  // The member whose key's quote is at `p`: past its value, or, when the value
  // is an object of the document entered, on that object's first key or
  // closing brace (with its frame on the stack).
  const char* member(Frame& f, const char* p) {
    const char* const quote = p;
    std::string_view key;
    p = read_key(p, end_, key_scratch_, key);
    if (p == nullptr) return nullptr;
    const Object::Entries& entries = f.object->entries();
    std::size_t index;
    if (f.next < entries.size() && entries[f.next].key.view() == key) {
      index = f.next++;
    } else {
      index = f.object->find_index(key);
      if (index >= f.next) {
        // Not a key met before: a member of an earlier occurrence of this
        // object's own key, or a text that does not match the document.
        f.mismatch = true;
        index = Object::kAbsent;
      }
    }
    if (index != Object::kAbsent) out_.spot(f.first + index) = finder_.at(static_cast<std::size_t>(quote - begin_));

    p = skip_ws_from(p, end_);
    if (p == end_ || *p != ':') return nullptr;
    p = skip_ws_from(p + 1, end_);
    if (p == end_) return nullptr;
    const Value* value = index == Object::kAbsent ? nullptr : &entries[index].value;
    bool matches;
    switch (*p) {
      case '{':
        if (value != nullptr && value->is_object()) {
          const Object& inner = value->as_object();
          enter(inner, index);  // `f` may move
          return open(p);
        }
        matches = false;
        p = skip_container(p, end_);
        break;
      case '[':
        matches = value != nullptr && value->is_array();
        p = skip_container(p, end_);
        break;
      case '"':
        matches = value != nullptr && value->is_string();
        p = skip_string_body(p + 1, end_);
        break;
      default:
        matches = value != nullptr && !value->is_string() && !value->is_array() && !value->is_object();
        p = skip_word(p, end_);
        break;
    }
    if (!matches && value != nullptr) unknown(f, index);
    return p;
  }

  void unknown(Frame& f, std::size_t index) noexcept {
    out_.spot(f.first + index) = TextSpot{};
    f.unknown = true;
  }

  // The innermost object closed: records it, or makes its spot unknown in the
  // object around.
  void close() {
    Frame& f = frames_.back();
    if (keep_top_ && frames_.size() == 1) {
      top_ = f;
      top_closed_ = true;
      frames_.pop_back();
      return;
    }
    bool well = !f.mismatch && f.next == f.size;
    for (std::size_t i = 0; well && f.unknown && i < f.size; ++i) well = out_.spot(f.first + i).known();
    if (well) out_.adopt(*f.object, f.first, f.size);
    const std::size_t in_parent = f.in_parent;
    frames_.pop_back();
    if (!well && !frames_.empty()) unknown(frames_.back(), in_parent);
  }

  const char* begin_;
  const char* end_;
  SpotFinder finder_;
  KeySpots& out_;
  std::vector<Frame> frames_;
  std::string key_scratch_;
  const char* stopped_at_ = nullptr;
  bool keep_top_ = false;    // a back walker: its top object is left to take_back
  bool top_closed_ = false;
  Frame top_{};
};

// The index of the key whose quote is at `at` among `top`'s entries, or
// Object::kAbsent.
std::size_t key_index(std::string_view text, const Object& top, const char* at) {
  const char* end = text.data() + text.size();
  if (at >= end || *at != '"') return Object::kAbsent;
  std::string scratch;
  std::string_view key;
  return read_key(at, end, scratch, key) == nullptr ? Object::kAbsent : top.find_index(key);
}

}  // namespace

KeySpots json_key_spots(std::string_view text, const Value& doc) {
  KeySpots spots;
  if (doc.is_object()) SpotWalker(text, spots).run(doc.as_object());
  return spots;
}

// ---- a walk shared by two threads -------------------------------------------

struct SharedKeyWalk::State {
  // Less than this left to walk is not worth a second thread.
  static constexpr std::size_t kLeastShared = 1 << 20;

  std::string_view text;
  const Object* top = nullptr;
  std::string_view indent;  // of the top-level keys, when each begins a line
  KeySpots front_spots, back_spots;
  std::optional<SpotWalker> front, back;
  std::atomic<const char*> reached{nullptr};  // the front's last top-level key
  std::atomic<const char*> posted{nullptr};   // where the back starts
  std::size_t index = 0;                      // of the posted key, written before it
  enum Outcome : int { kOpen, kHandedOver, kAlone };
  std::atomic<int> outcome{kOpen};

  // The first top-level key at or after `from` that begins a line after a
  // comma, indented as the first key is, or null. A line feed is never inside
  // a string, so such a line holds a member's key unless the text indents
  // some deeper member just as much; the front's check catches that.
  const char* line_key_after(const char* from) const noexcept {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = from; p < end;) {
      const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (lf == nullptr) return nullptr;
      const char* line = static_cast<const char*>(lf) + 1;
      p = line;
      if (static_cast<std::size_t>(end - line) <= indent.size() ||
          std::string_view(line, indent.size()) != indent || line[indent.size()] != '"') {
        continue;
      }
      const char* before = static_cast<const char*>(lf);
      while (before > begin && (before[-1] == ' ' || before[-1] == '\t' || before[-1] == '\r' || before[-1] == '\n')) {
        --before;
      }
      if (before > begin && before[-1] == ',') return line + indent.size();
    }
    return nullptr;
  }
};

SharedKeyWalk::SharedKeyWalk(std::string_view text, const Value& doc) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.text = text;
  if (!doc.is_object()) return;
  s.top = &doc.as_object();
  const char* const end = text.data() + text.size();
  const char* open = skip_ws_from(text.data(), end);
  if (open == end || *open != '{') return;
  const char* first = skip_ws_from(open + 1, end);
  if (first == end || *first != '"') return;
  const char* line = first;
  while (line > open + 1 && line[-1] != '\n') --line;
  if (line[-1] != '\n') return;  // the first key shares the brace's line
  const std::string_view indent(line, static_cast<std::size_t>(first - line));
  if (indent.find_first_not_of(" \t") == std::string_view::npos) s.indent = indent;
}

SharedKeyWalk::~SharedKeyWalk() = default;

void SharedKeyWalk::walk_front() {
  State& s = *state_;
  if (s.top == nullptr) return;
  bool decided = false;
  s.front.emplace(s.text, s.front_spots);
  s.front->run(*s.top, [&](const char* p, std::size_t met) {
    if (decided) return false;
    s.reached.store(p, std::memory_order_relaxed);
    const char* at = s.posted.load(std::memory_order_acquire);
    if (at == nullptr || p < at) return false;
    decided = true;
    const bool here = p == at && met == s.index;
    s.outcome.store(here ? State::kHandedOver : State::kAlone, std::memory_order_relaxed);
    return here;
  });
  if (!decided) s.outcome.store(State::kAlone, std::memory_order_relaxed);
}

void SharedKeyWalk::walk_back() {
  State& s = *state_;
  if (s.top == nullptr || s.indent.data() == nullptr) return;
  const char* from = s.reached.load(std::memory_order_relaxed);
  if (from == nullptr) from = s.text.data();
  const char* const end = s.text.data() + s.text.size();
  if (static_cast<std::size_t>(end - from) < State::kLeastShared) return;
  const char* at = s.line_key_after(from + (end - from) / 2);
  if (at != nullptr) walk_back_from(static_cast<std::size_t>(at - s.text.data()));
}

void SharedKeyWalk::walk_back_from(std::size_t offset) {
  State& s = *state_;
  if (s.top == nullptr) return;
  const char* const at = s.text.data() + offset;
  const std::size_t index = key_index(s.text, *s.top, at);
  if (index == Object::kAbsent) return;
  s.index = index;
  s.posted.store(at, std::memory_order_release);
  s.back.emplace(s.text, s.back_spots, static_cast<std::size_t>(at - s.text.data()));
  s.back->run_back(*s.top, at, index);
}

KeySpots SharedKeyWalk::take() {
  State& s = *state_;
  if (s.outcome.load(std::memory_order_relaxed) == State::kHandedOver && s.back) s.front->take_back(*s.back);
  s.front.reset();
  s.back.reset();
  return std::move(s.front_spots);
}

namespace detail {

KeySpots json_key_spots_split(std::string_view text, const Value& doc, std::size_t split) {
  SharedKeyWalk walk(text, doc);
  walk.walk_back_from(std::min(split, text.size()));
  walk.walk_front();
  return walk.take();
}

}  // namespace detail

}  // namespace velm
