#include "core/json.hpp"

#include "core/arena.hpp"
#include "core/cores.hpp"
#include "core/out_buffer.hpp"
#include "core/json_index.hpp"
#include "core/json_scan.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velm {

using namespace json_scan;

std::string JsonSyntaxError::message() const {
  return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Reader messages, one per fault.
namespace msg {
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";
// Never reported: a part read on another thread that is no longer wanted.
constexpr const char* kCancelled = "cancelled";
}  // namespace msg

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the text, with a stack of the arrays and objects it is in
// (at most kJsonMaxDepth) instead of recursion. On a fault the reader records
// the message and the end of the position (one past the offending byte, or
// the end of the text) and unwinds by returning false.
class Reader {
 public:
  // With `check_utf8`, strings are checked for UTF-8 as they are read (see utf8()).
  explicit Reader(std::string_view text, bool check_utf8 = false)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), check_utf8_(check_utf8) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Has another thread read the members of the top-level container (an array
  // when `array`) from `split`, the start of a member, to the container's end,
  // while this reader reads the text up to there. The part is taken only if
  // this reader reaches `split` as the start of a member of the top-level
  // container, and only if the other thread read it without a fault;
  // otherwise this reader reads on through it itself, so that the result and
  // every error are exactly those of reading alone.
  void start_split(const char* split, bool array, bool wait) {
    wait_for_part_ = wait;
    auto part = std::make_unique<Part>();
    part->array = array;
    part->check_utf8 = check_utf8_;
    if (detail::current_arena != nullptr) part->arena = detail::new_arena();
    try {
      part->thread.start([p = part.get(), text = std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                          split]() noexcept { read_part(p, text, split); });
    } catch (const std::system_error&) {
      if (part->arena != nullptr) detail::delete_arena(std::exchange(part->arena, nullptr));
      return;  // no thread to be had: read alone
    }
    part_ = std::move(part);
    split_ = split;
  }

  // Passes over white space with the text's structural index, built as the
  // reader goes, instead of looking at its bytes.
  void use_index() {
    if (!json_index::available() || end_ - p_ >= static_cast<std::ptrdiff_t>(json_index::kMaxText)) return;
    index_base_ = p_;
    index_ = std::make_unique<json_index::Cursor>(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  }

  // After a successful run with strings checked: whether the text is UTF-8.
  // Outside strings, only ASCII bytes read without a fault.
  bool utf8() const noexcept { return utf8_; }

  std::expected<Value, JsonSyntaxError> run() {
    Value v;
    if (!parse_value(v)) return std::unexpected(error());
    skip_ws();
    if (p_ != end_) {
      peek_fail(msg::kTrailingCharacters);
      return std::unexpected(error());
    }
    return v;
  }

 private:
  // What reading the members of a container came to: a fault, its closing
  // bracket under the cursor, or the opening bracket of a member that is an
  // array or object itself under the cursor. More: an entered container's
  // first member is next.
  enum class Step : std::uint8_t { Fail, Closed, Nested, More };

  // A fault at the byte under the cursor (or at the end of the text).
  bool peek_fail(const char* what) {
    what_ = what;
    fail_at_ = p_ < end_ ? p_ + 1 : end_;
    return false;
  }
  // peek_fail, for the walk over containers.
  Step peek_fault(const char* what) {
    peek_fail(what);
    return Step::Fail;
  }
  // A fault detected after consuming the offending byte(s).
  bool fail(const char* what) {
    what_ = what;
    fail_at_ = p_;
    return false;
  }

  JsonSyntaxError error() const {
    return position_of(what_, std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                       static_cast<std::size_t>(fail_at_ - begin_));
  }

 public:
  // The error `what` whose position ends at `index` (one past the offending
  // byte, or the end of the text). Lines count the line feeds before the
  // offending byte, columns the bytes of its line up to and including it: a
  // line feed that is itself the fault stays on the line it ends.
  static JsonSyntaxError position_of(const char* what, std::string_view text, std::size_t index) {
    const bool at_byte = std::string_view(what).rfind("EOF", 0) != 0;
    std::string_view before = text.substr(0, at_byte && index > 0 ? index - 1 : index);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    return JsonSyntaxError{what, line, index - line_start};
  }

 private:
  // Pretty-printed input has one space after each colon and a line feed and a
  // run of spaces before each member; the run is found sixteen bytes at a time,
  // or, with the index, is what lies before the next token. The reader only
  // stands outside strings here, and reads the strings as the index does up to
  // its first fault: from white space, the next token is the next byte that is
  // not white space.
  [[gnu::always_inline]] void skip_ws() noexcept {
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;
    if (*p_ == ' ' && end_ - p_ >= 2 && static_cast<unsigned char>(p_[1]) > ' ') {
      ++p_;
      return;
    }
    if (index_ != nullptr) {
      if (is_ws(*p_)) p_ = index_base_ + index_->next_after(static_cast<std::uint32_t>(p_ - index_base_));
      return;
    }
    p_ = skip_ws_run(p_, end_);
  }

  bool parse_value(Value& out) {
    skip_ws();
    if (p_ == end_) return peek_fail(msg::kEofValue);
    switch (*p_) {
      case '{':
      case '[': return parse_nested(out);
      case '"': {
        ++p_;
        return parse_string_value(out);
      }
      case 't': return parse_ident("true", out, Value(true));
      case 'f': return parse_ident("false", out, Value(false));
      case 'n': return parse_ident("null", out, Value());
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return parse_number(out);
      default: return peek_fail(msg::kExpectedValue);
    }
  }

  // A member value that is not an array or object, or Nested for one that is,
  // the cursor on its bracket. Strings and numbers, most of a document's
  // values, are read here without a call.
  [[gnu::always_inline]] Step parse_member_value(Value& out) {
    skip_ws();
    if (p_ != end_) {
      char c = *p_;
      if (c == '"') {
        ++p_;
        return parse_string_value(out) ? Step::Closed : Step::Fail;
      }
      if (is_digit(c) || c == '-') return parse_number(out) ? Step::Closed : Step::Fail;
      if (c == '[' || c == '{') return Step::Nested;
    }
    return parse_value(out) ? Step::Closed : Step::Fail;
  }

  bool parse_ident(const char* word, Value& out, Value value) {
    ++p_;
    for (const char* w = word + 1; *w != '\0'; ++w) {
      if (p_ == end_) return fail(msg::kEofValue);
      if (*p_++ != *w) return fail(msg::kExpectedIdent);
    }
    out = std::move(value);
    return true;
  }

  // Inlined where values are read: numbers are a large share of a document's
  // values, and the call cost more than the work of a short one.
  [[gnu::always_inline]] bool parse_number(Value& out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail(msg::kEofValue);
    char first = *p_++;
    if (!is_digit(first)) return fail(msg::kInvalidNumber);

    std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
    int digits_left = 18;  // nineteen digits in all always fit the significand
    bool overflow = false;
    if (first == '0') {
      if (p_ != end_ && is_digit(*p_)) return peek_fail(msg::kInvalidNumber);
    } else {
      accumulate_digits(significand, digits_left, overflow);
    }

    bool is_float = overflow;
    int fraction_digits = 0;  // digits after the point, all in the significand unless it overflowed
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      const char* digits = p_;
      accumulate_digits(significand, digits_left, overflow);
      fraction_digits = static_cast<int>(p_ - digits);
      if (p_ == digits) {
        return p_ == end_ ? peek_fail(msg::kEofValue) : peek_fail(msg::kInvalidNumber);
      }
    }
    int exponent = 0;
    bool exponent_small = true;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool exponent_negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      if (p_ == end_) return fail(msg::kEofValue);
      if (!is_digit(*p_)) {
        ++p_;
        return fail(msg::kInvalidNumber);
      }
      while (p_ != end_ && is_digit(*p_)) {
        if (exponent < 10000) exponent = exponent * 10 + (*p_ - '0');
        else exponent_small = false;
        ++p_;
      }
      if (exponent_negative) exponent = -exponent;
    }

    if (!is_float) {
      if (!negative) {
        out = Value::from_uint(significand);
      } else if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1 && significand != 0) {
        out = Value::from_int(static_cast<std::int64_t>(0 - significand));
      } else {
        out = Value::from_float(-static_cast<double>(significand));  // -0 and below INT64_MIN
      }
      return true;
    }
    // Exact fast path: a significand below 2^53 and a power of ten below 10^23 are
    // both exact doubles, so one correctly rounded multiply or divide is the
    // correctly rounded value. Everything else goes through the full conversion.
    int scale = exponent - fraction_digits;
    if (!overflow && exponent_small && significand <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      double value = static_cast<double>(significand);
      value = scale < 0 ? value / kPow10[-scale] : value * kPow10[scale];
      out = Value::from_float(negative ? -value : value);
      return true;
    }
    return convert_float(start, negative, out);
  }

  // Appends the digits under the cursor to `significand` and moves past them,
  // checking for overflow once `unchecked` digits are used up; after an
  // overflow (`overflow` set) the rest are passed over and the significand is
  // meaningless.
  [[gnu::always_inline]] void accumulate_digits(std::uint64_t& significand, int& unchecked, bool& overflow) noexcept {
    const char* stop = end_ - p_ > unchecked ? p_ + unchecked : end_;
    const char* from = p_;
    while (p_ != stop && is_digit(*p_)) significand = significand * 10 + static_cast<unsigned>(*p_++ - '0');
    unchecked -= static_cast<int>(p_ - from);
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      unsigned digit = static_cast<unsigned>(*p_ - '0');
      if (overflow || significand > (UINT64_MAX - digit) / 10) {
        overflow = true;
      } else {
        significand = significand * 10 + digit;
      }
    }
  }

  bool convert_float(const char* start, bool negative, Value& out) {
    double value = 0;
    auto [end, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
      // Out of range either way: decide whether the literal is huge or tiny.
      if (literal_is_huge(start)) return fail(msg::kOutOfRange);
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != p_ || std::isinf(value)) {
      return fail(msg::kOutOfRange);
    }
    out = Value::from_float(value);
    return true;
  }

  // The decimal exponent of the literal's first significant digit is positive.
  bool literal_is_huge(const char* start) const {
    const char* q = start;
    if (*q == '-') ++q;
    long long position = 0;  // power of ten of the first significant digit
    bool found = false;
    while (q != p_ && is_digit(*q)) {
      if (!found && *q != '0') {
        found = true;
        position = 0;
      } else if (found) {
        ++position;
      }
      ++q;
    }
    if (q != p_ && *q == '.') {
      ++q;
      long long frac = 0;
      while (q != p_ && is_digit(*q)) {
        --frac;
        if (!found && *q != '0') {
          found = true;
          position = frac;
        }
        ++q;
      }
    }
    if (!found) return false;
    long long exponent = 0;
    if (q != p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      while (q != p_) {
        if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (*q - '0');
        ++q;
      }
      if (neg) exponent = -exponent;
    }
    return position + exponent > 0;
  }

  // Records whether the raw body of a string, which holds bytes past ASCII, is UTF-8.
  void note_utf8(std::string_view body) noexcept { utf8_ = utf8_ && is_valid_utf8(body); }

  // A string whose opening quote was consumed, when it is short enough to sit
  // inline (Str::kInline bytes) and holds nothing but plain bytes: its probe
  // in `probe` (see Str::make_probe), the cursor past its closing quote.
  // False, with the cursor unmoved, for every other string.
  bool read_short_string(std::uint64_t probe[2]) noexcept {
#if defined(__SSE2__)
    if (end_ - p_ < 16) return false;
    const unsigned mask = string_stops16(p_);
    if (mask == 0) return false;
    const unsigned n = static_cast<unsigned>(std::countr_zero(mask));
    if (n > Str::kInline || p_[n] != '"') return false;
    // The text's bytes, zero after them, the length in byte 14.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i text = _mm_and_si128(x, _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(n))));
    if (check_utf8_ && (static_cast<unsigned>(_mm_movemask_epi8(x)) & ((1u << n) - 1)) != 0) {
      note_utf8(std::string_view(p_, n));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(probe), text);
    probe[1] |= std::uint64_t{n} << (8 * (Str::kInline - 8));
    p_ += n + 1;
    return true;
#else
    (void)probe;
    return false;
#endif
  }

  // Reads the body of a string whose opening quote was consumed. Plain runs
  // are viewed in place; only escapes go through `scratch_`.
  bool read_string(std::string_view& text) {
    const char* const body = p_;
    const char* run = p_;
    bool escaped = false;
    unsigned high = 0;
    for (;;) {
      p_ = skip_plain_string(p_, end_, high);
      if (p_ == end_) return fail(msg::kEofString);
      char c = *p_;
      if (c == '"') {
        // Escapes are ASCII: the raw body is UTF-8 exactly when the content is.
        if (high != 0 && check_utf8_) note_utf8(std::string_view(body, static_cast<std::size_t>(p_ - body)));
        if (!escaped) {
          text = std::string_view(run, static_cast<std::size_t>(p_ - run));
        } else {
          scratch_.append(run, p_);
          text = scratch_;
        }
        ++p_;
        return true;
      }
      if (c != '\\') {
        ++p_;
        return fail(msg::kControlChar);
      }
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(run, p_);
      ++p_;
      if (!parse_escape()) return false;
      run = p_;
    }
  }

  bool parse_escape() {
    if (p_ == end_) return fail(msg::kEofString);
    char c = *p_++;
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': plain = 0; break;
      default: return fail(msg::kInvalidEscape);
    }
    if (plain != 0) {
      scratch_ += plain;
      return true;
    }
    std::uint32_t unit;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(msg::kInvalidCodePoint);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p_ == end_) return fail(msg::kEofString);
      if (*p_ != '\\' || p_ + 1 == end_ || p_[1] != 'u') {
        ++p_;
        return fail(msg::kLoneLeadingSurrogate);
      }
      p_ += 2;
      std::uint32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(msg::kLoneLeadingSurrogate);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, unit);
    return true;
  }

  bool read_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail(msg::kEofString);
      int v = hex_value(*p_);
      if (v < 0) {
        ++p_;
        return fail(msg::kEndOfHexEscape);
      }
      ++p_;
      unit = unit * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  bool parse_string_value(Value& out) {
    if (std::uint64_t probe[2]; read_short_string(probe)) {
      out = Value::string_from_probe(probe);
      return true;
    }
    std::string_view text;
    if (!read_string(text)) return false;
    out = Value::string(text);
    return true;
  }

  // The keys of an object being read: from Object::kIndexFrom entries on, a
  // hash index; before that, a filter of its short keys (one bit of 64 for
  // each, chosen by its bytes), which most new keys pass without a scan.
  struct ObjectKeys {
    KeyIndex index;
    std::uint64_t seen = 0;
  };

  // An array or object being read. Its elements and entries wait on stacks
  // shared by all levels (values_, entries_) from `base` on, and are moved
  // into a container of exactly the right size when it closes: no regrowth
  // per container.
  struct Level {
    std::size_t base;
    ObjectKeys keys;
    Str key;  // of the member being read, while it is an array or object
    bool array;
  };

  // An array or object, the cursor on its opening bracket. Containers are
  // entered and left with a stack of levels, not by recursion: a small thread
  // stack reads the deepest legal text.
  bool parse_nested(Value& out) {
    return read_levels(Step::Nested, levels_.size(), &out) == Step::Closed;
  }

  // Reads on from `step` until the container entered at level `stop` + 1 is
  // closed and stored in `out`, or, without `out`, until it closes, its
  // bracket under the cursor. Fail on a fault. One loop for all levels, with
  // the reading of members inlined once: entering a container costs no call,
  // leaving it one (close_level).
  Step read_levels(Step step, std::size_t stop, Value* out) {
    bool after_one = false;
    for (;;) {
      if (step == Step::Nested) step = open_level();
      if (step == Step::More) {
        after_one = false;
      } else {
        if (step == Step::Fail || (out == nullptr && levels_.size() == stop)) return step;
        // The innermost container is closed: it becomes a member of the one
        // around it, whose members are read on.
        ++p_;
        --depth_;
        Value v;
        close_level(v);
        if (out != nullptr && levels_.size() == stop) {
          *out = std::move(v);
          return Step::Closed;
        }
        Level& up = levels_.back();
        if (up.array) {
          values_.push_back(std::move(v));
        } else {
          add_entry(up.base, up.keys, std::move(up.key), std::move(v));
        }
        after_one = true;
      }
      Level& level = levels_.back();
      step = level.array ? parse_elements(after_one) : parse_members(level, after_one);
    }
  }

  bool enter() {
    if (depth_ == kJsonMaxDepth) return peek_fail(msg::kRecursionLimit);
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) [[unlikely]] {
      return peek_fail(msg::kCancelled);
    }
    ++depth_;
    ++p_;
    return true;
  }

  // Enters the array or object under the cursor: More, or Closed when it is empty.
  [[gnu::always_inline]] Step open_level() {
    const bool array = *p_ == '[';
    if (!enter()) return Step::Fail;
    Level& level = levels_.emplace_back();
    level.array = array;
    skip_ws();
    if (array) {
      level.base = values_.size();
      if (p_ == end_) return peek_fault(msg::kEofList);
      return *p_ == ']' ? Step::Closed : Step::More;
    }
    level.base = entries_.size();
    if (p_ == end_) return peek_fault(msg::kEofObject);
    if (*p_ == '}') return Step::Closed;
    if (*p_ != '"') return peek_fault(msg::kKeyMustBeString);
    return Step::More;
  }

  // The innermost level's container, its members moved in; the level is left.
  // Out of line: inlined, it left the reading of members less inlined, which
  // cost more than the call.
  [[gnu::noinline]] void close_level(Value& out) {
    Level& level = levels_.back();
    const std::size_t base = level.base;
    if (level.array) {
      NodeStorage<Array> node;
      Array items(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                  std::make_move_iterator(values_.end()));
      values_.resize(base);
      out = Value::array(node, std::move(items));
      levels_.pop_back();
      return;
    }
    KeyIndex& index = level.keys.index;
    const bool indexed = index.indexed() > 0;
    if (indexed) entries_.resize(base + index.add(entries_.data() + base, entries_.size() - base));
    NodeStorage<Object> node;
    Object::Entries entries;
    if (base == 0 && indexed && entries_.size() * 2 >= entries_.capacity()) {
      entries.swap(entries_);  // a large object alone on the stack takes its storage, not a copy
    } else {
      entries.assign(std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(base)),
                     std::make_move_iterator(entries_.end()));
      entries_.resize(base);
    }
    out = Value::object(node, Object::from_unique(std::move(entries), index));
    levels_.pop_back();
  }

  // The elements of an array onto the stack, from the first one on (the
  // cursor on it) or, `after_one`, from after an element just pushed. Stops at
  // the closing bracket or at an element that is an array or object.
  [[gnu::always_inline]] Step parse_elements(bool after_one) {
    for (;; after_one = false) {
      if (!after_one) {
        // Parsed aside: the stack may move as it grows.
        Value item;
        const Step step = parse_member_value(item);
        if (step != Step::Closed) return step;
        values_.push_back(std::move(item));
      }
      skip_ws();
      if (p_ == end_) return peek_fault(msg::kEofList);
      if (*p_ == ']') return Step::Closed;
      if (*p_ != ',') return peek_fault(msg::kExpectedListCommaOrEnd);
      ++p_;
      skip_ws();
      if (p_ == end_) return peek_fault(msg::kEofValue);
      if (*p_ == ']') return peek_fault(msg::kTrailingComma);
      if (p_ == split_ && depth_ == 1) [[unlikely]] {
        if (Part* part = finished_part()) {
          for (Value& v : part->values) values_.push_back(std::move(v));
          p_ = part->close;
          return Step::Closed;
        }
      }
    }
  }

  // The entries of an object, from the opening quote of a key on or, with
  // `after_one`, from after an entry just added. Stops at the closing brace or
  // at a value that is an array or object, whose key the level keeps.
  [[gnu::always_inline]] Step parse_members(Level& level, bool after_one) {
    for (;; after_one = false) {
      if (!after_one) {
        ++p_;  // the key's opening quote
        Str key;
        if (std::uint64_t probe[2]; read_short_string(probe)) {
          key = Str::from_probe(probe);
        } else {
          std::string_view key_text;
          if (!read_string(key_text)) return Step::Fail;
          key = Str(key_text);
        }
        skip_ws();
        if (p_ == end_) return peek_fault(msg::kEofObject);
        if (*p_ != ':') return peek_fault(msg::kExpectedColon);
        ++p_;
        Value value;
        const Step step = parse_member_value(value);
        if (step != Step::Closed) {
          if (step == Step::Nested) level.key = std::move(key);
          return step;
        }
        add_entry(level.base, level.keys, std::move(key), std::move(value));
      }
      skip_ws();
      if (p_ == end_) return peek_fault(msg::kEofObject);
      if (*p_ == '}') return Step::Closed;
      if (*p_ != ',') return peek_fault(msg::kExpectedObjectCommaOrEnd);
      ++p_;
      skip_ws();
      if (p_ == end_) return peek_fault(msg::kEofValue);
      if (*p_ == '}') return peek_fault(msg::kTrailingComma);
      if (*p_ != '"') return peek_fault(msg::kKeyMustBeString);
      if (p_ == split_ && depth_ == 1) [[unlikely]] {
        if (Part* part = finished_part()) {
          entries_.reserve(entries_.size() + part->entries.size());
          for (Entry& e : part->entries) add_entry(level.base, level.keys, std::move(e.key), std::move(e.value));
          p_ = part->close;
          return Step::Closed;
        }
      }
    }
  }

  void add_entry(std::size_t base, ObjectKeys& keys, Str key, Value value) {
    KeyIndex& index = keys.index;
    if (index.indexed() > 0) {
      // Entries wait on the stack until they are as many as the index holds:
      // the stack never holds much more than twice the object's distinct keys,
      // however often a key repeats.
      entries_.push_back(Entry{std::move(key), std::move(value)});
      const std::size_t n = entries_.size() - base;
      if (n - index.indexed() >= std::max(index.indexed(), kMinKeyBatch)) {
        entries_.resize(base + index.add(entries_.data() + base, n));
      }
      return;
    }
    // A repeated key keeps its first position. An inline key equals another
    // key exactly when their sixteen bytes do; the scan is instantiated once
    // per comparison rather than asking which one at every entry.
    auto replace_repeated = [&](auto same) {
      for (Entry* e = entries_.data() + base, *last = entries_.data() + entries_.size(); e != last; ++e) {
        if (same(e->key)) {
          e->value = std::move(value);
          return true;
        }
      }
      return false;
    };
    if (std::uint64_t probe[2]; key.own_probe(probe)) {
      // Only a short key can equal a short key: a key whose bit was not set
      // yet is new.
      const std::uint64_t bit = std::uint64_t{1} << (((probe[0] ^ probe[1]) * 0x9E3779B97F4A7C15ull) >> 58);
      const bool maybe_seen = (keys.seen & bit) != 0;
      keys.seen |= bit;
      if (maybe_seen && replace_repeated([&](const Str& k) { return k.matches_probe(probe); })) return;
    } else if (replace_repeated([&](const Str& k) { return k == key; })) {
      return;
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
    if (entries_.size() - base >= Object::kIndexFrom) index.add(entries_.data() + base, entries_.size() - base);
  }
  static constexpr std::size_t kMinKeyBatch = 256;

  // The members of the top-level container from a split point on, read on another thread.
  struct Part {
    enum : int { kFree, kHelper, kMain };
    Task thread;
    // Who reads the part: the thread, once it has started, or the main reader,
    // when it gets there first. A new thread may start late: the processor it
    // runs on may have to be woken first.
    std::atomic<int> owner{kFree};
    std::atomic<bool> cancel{false};
    detail::Arena* arena = nullptr;  // the thread's own, when the run has one
    bool array = false;              // the top-level container is an array
    bool check_utf8 = false;         // as the main reader
    bool utf8 = true;                // every string it read is UTF-8
    bool ok = false;
    Object::Entries entries;      // of a top-level object
    std::vector<Value> values;    // of a top-level array
    const char* close = nullptr;  // the container's closing bracket

    // Stops the thread if it still runs. Whatever it built stays valid for as
    // long as the run's arena: its own arena goes over to the run's.
    ~Part() {
      cancel.store(true, std::memory_order_relaxed);
      thread.join();
      entries.clear();
      values.clear();
      if (arena != nullptr) detail::adopt_arena(detail::current_arena, arena);
    }
  };

  static void read_part(Part* part, std::string_view text, const char* split) noexcept {
    int free = Part::kFree;
    if (!part->owner.compare_exchange_strong(free, Part::kHelper)) return;  // too late: the main reader has it
    detail::current_arena = part->arena;
    try {
      Reader reader(text);
      reader.p_ = split;
      reader.depth_ = 1;
      reader.cancel_ = &part->cancel;
      reader.check_utf8_ = part->check_utf8;
      Level& top = reader.levels_.emplace_back();
      top.base = 0;
      top.array = part->array;
      if (part->array) {
        if (reader.read_levels(Step::More, 1, nullptr) == Step::Closed) {
          part->values = std::move(reader.values_);
          part->close = reader.p_;
          part->utf8 = reader.utf8_;
          part->ok = true;
        }
      } else if (reader.read_levels(Step::More, 1, nullptr) == Step::Closed) {
        // Repeats left in the last batch are found by the main reader, which
        // takes these entries in again.
        part->entries = std::move(reader.entries_);
        part->close = reader.p_;
        part->utf8 = reader.utf8_;
        part->ok = true;
      }
    } catch (...) {
      part->ok = false;  // out of memory: the main reader reads the part again
    }
    detail::current_arena = nullptr;
  }

  // At `split_` as a member of the top-level container: waits for the other
  // thread and returns its part, whose members are taken as if read here, the
  // cursor going on to the container's end. Null when the thread failed, or
  // when it has not started yet (unless the reader was told to wait for it):
  // reading then goes on here, rather than wait for a thread that would read
  // the whole part after this one got there.
  Part* finished_part() {
    split_ = nullptr;
    int free = Part::kFree;
    if (!wait_for_part_ && part_->owner.compare_exchange_strong(free, Part::kMain)) return nullptr;
    part_->thread.join();
    if (!part_->ok) return nullptr;
    utf8_ = utf8_ && part_->utf8;
    return part_.get();
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::unique_ptr<json_index::Cursor> index_;  // when white space is passed over with the index
  const char* index_base_ = nullptr;           // where the index's offsets count from
  std::size_t depth_ = 0;
  const char* split_ = nullptr;
  bool wait_for_part_ = false;
  std::unique_ptr<Part> part_;
  const std::atomic<bool>* cancel_ = nullptr;
  // Whether strings are checked for UTF-8 as they are read, and whether all were.
  bool check_utf8_ = false;
  bool utf8_ = true;
  const char* what_ = "";
  const char* fail_at_ = nullptr;
  std::string scratch_;
  std::vector<Value> values_;
  Object::Entries entries_;  // in the document's arena: a large top-level object takes it over
  std::vector<Level> levels_;  // the arrays and objects being read, outermost first
};

// ---- writer ------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as is; otherwise the character after the backslash ('u' for \u00XX).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void write_string(OutBuffer& out, std::string_view text) {
  out.room(text.size() + 2);
  out.put('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (;;) {
    p = skip_plain_string(p, end);  // the bytes that need an escape are those that end a plain run
    if (p == end) break;
    char e = kEscape[static_cast<unsigned char>(*p)];
    out.put(run, p);
    // The run's room was reserved with the string; an escape needs up to six more.
    out.room(static_cast<std::size_t>(end - p) + 7);
    out.put('\\');
    out.put(e);
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      out.put("00");
      out.put(kHex[c >> 4]);
      out.put(kHex[c & 0xF]);
    }
    run = ++p;
  }
  out.put(run, end);
  out.put('"');
}

// Most keys and strings are short and stored inline: when none of their bytes
// needs an escape, the whole sixteen-byte node is copied and the cursor set
// after the text, without a loop or a call.
void write_inline_string(OutBuffer& out, std::string_view text) {
  std::size_t n = text.size();  // at most 14: the node's sixteen bytes can be read
#if defined(__SSE2__)
  // Stops only among the text's own bytes.
  if ((string_stops16(text.data()) & ((1u << n) - 1)) != 0) {
    write_string(out, text);
    return;
  }
  out.room(18);
  char* p = out.cursor();
  p[0] = '"';
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data())));
#else
  std::uint64_t lo, hi;
  std::memcpy(&lo, text.data(), 8);
  std::memcpy(&hi, text.data() + 8, 8);
  // Flags only for the text's own bytes.
  std::uint64_t lo_keep = n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
  std::uint64_t hi_keep = n > 8 ? (std::uint64_t{1} << (8 * (n - 8))) - 1 : 0;
  if (((escape_flags(lo) & lo_keep) | (escape_flags(hi) & hi_keep)) != 0) {
    write_string(out, text);
    return;
  }
  out.room(18);
  char* p = out.cursor();
  p[0] = '"';
  std::memcpy(p + 1, &lo, 8);
  std::memcpy(p + 9, &hi, 8);
#endif
  p[1 + n] = '"';
  out.advance(p + n + 2);
}

// Needs room for 32 bytes.
void write_float(OutBuffer& out, double value) {
  if (value == 0) {
    out.put(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  if (value < 0) out.put('-');
  FloatDigits d = float_digits(std::fabs(value));
  std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  int e = d.exponent;
  if (e >= -5 && e <= 15) {
    if (e >= 0) {
      std::size_t int_len = static_cast<std::size_t>(e) + 1;
      if (digits.size() <= int_len) {
        out.put(digits);
        for (std::size_t i = digits.size(); i < int_len; ++i) out.put('0');
        out.put(".0");
      } else {
        // Spans built directly: substr's range check made the writer's
        // scalar path too large to inline well.
        out.put(std::string_view(digits.data(), int_len));
        out.put('.');
        out.put(std::string_view(digits.data() + int_len, digits.size() - int_len));
      }
    } else {
      out.put("0.");
      for (int i = 0; i < -e - 1; ++i) out.put('0');
      out.put(digits);
    }
    return;
  }
  out.put(digits[0]);
  if (digits.size() > 1) {
    out.put('.');
    out.put(std::string_view(digits.data() + 1, digits.size() - 1));
  }
  out.put(e < 0 ? "e-" : "e+");
  auto [end, ec] = std::to_chars(out.cursor(), out.cursor() + 8, e < 0 ? -e : e);
  out.advance(end);
}

// The members the writer's second thread wrote into `text`, last first (the
// k-th ending at ends[k]), in their order in the document.
std::vector<std::string_view> members_in_order(std::string_view text, const std::vector<std::size_t>& ends) {
  std::vector<std::string_view> members;
  members.reserve(ends.size());
  for (std::size_t k = ends.size(); k-- > 0;) {
    std::size_t from = k == 0 ? 0 : ends[k - 1];
    members.push_back(text.substr(from, ends[k] - from));
  }
  return members;
}

// The output string's storage, shared by the writer's two threads: the first
// writes from the bottom up and claims each stretch before writing it; the
// second puts its members, each written aside first, from `top` down. One word
// holds both ends, so every claim is one compare-and-swap and the two parts
// never overlap. A gap is kept between them for the few bytes the caller
// appends once the first thread is done. Offsets stay below 2^32.
class SharedStorage final : public OutBuffer::Fence {
 public:
  static constexpr std::size_t kGap = 64;

  SharedStorage(char* base, std::size_t front, std::size_t top) noexcept
      : base_(base), top_(top), ends_(std::uint64_t{front} << 32 | top) {}

  std::size_t extend(std::size_t need, std::size_t want) noexcept override {
    std::uint64_t ends = ends_.load(std::memory_order_acquire);
    for (;;) {
      const std::size_t front = ends >> 32, back = ends & 0xFFFFFFFFu;
      if (need + kGap > back) return 0;
      const std::size_t end = std::min(want, back - kGap);
      if (end <= front) return front;
      if (ends_.compare_exchange_weak(ends, std::uint64_t{end} << 32 | back, std::memory_order_acq_rel)) return end;
    }
  }
  void keep(std::string storage, std::size_t used) noexcept override {
    kept = std::move(storage);
    kept_used = used;
  }

  // `n` bytes right below the second thread's part; null when the first
  // thread's part is in the way.
  char* claim_back(std::size_t n) noexcept {
    std::uint64_t ends = ends_.load(std::memory_order_acquire);
    for (;;) {
      const std::size_t front = ends >> 32, back = ends & 0xFFFFFFFFu;
      if (back < n || back - n < front + kGap) return nullptr;
      if (ends_.compare_exchange_weak(ends, (ends & ~std::uint64_t{0xFFFFFFFFu}) | (back - n),
                                      std::memory_order_acq_rel)) {
        return base_ + (back - n);
      }
    }
  }
  // The second thread's part, once it is done.
  std::string_view back_part() const noexcept {
    const std::size_t back = ends_.load(std::memory_order_acquire) & 0xFFFFFFFFu;
    return {base_ + back, top_ - back};
  }

  std::string kept;  // the storage, once the first thread has gone on in new storage
  std::size_t kept_used = 0;  // its text there

 private:
  char* base_;
  std::size_t top_;
  std::atomic<std::uint64_t> ends_;  // the first thread's end << 32 | the start of the second's part
};

class Writer {
 public:
  Writer(OutBuffer& out, bool pretty, DetachedMembers* detached = nullptr)
      : out_(out), pretty_(pretty), detached_(detached) {}

  // `v` with its arrays and objects at `depth`. Containers are entered with a
  // stack of the ones left open, not by recursion: documents may nest
  // kMaxNesting deep. The container being written is kept in locals; only
  // those it is inside of are on the stack.
  void write(const Value& v, std::size_t depth) {
    if (!open(v)) {
      scalar(v);
      return;
    }
    const std::size_t floor = open_.size();
    Open cur = entered(v);
    for (;;) {
      const std::size_t inner = depth + 1 + (open_.size() - floor);  // the depth of cur's members
      if (cur.next == cur.size) {
        close(cur.object ? '}' : ']', inner - 1);
        if (open_.size() == floor) return;
        cur = open_.back();
        open_.pop_back();
        continue;
      }
      const std::size_t i = cur.next++;
      bool first = i == 0;
      const Value* member;
      if (cur.object) {
        const Entry* entries = static_cast<const Entry*>(cur.items);
        if (i + kAhead < cur.size) prefetch_node(entries[i + kAhead].value);
        separator(first, inner);
        key(entries[i].key);
        member = &entries[i].value;
      } else {
        const Value* items = static_cast<const Value*>(cur.items);
        if (i + kAhead < cur.size) prefetch_node(items[i + kAhead]);
        separator(first, inner);
        member = &items[i];
      }
      if (open(*member)) {
        open_.push_back(cur);
        cur = entered(*member);
        continue;
      }
      scalar(*member);
      if (non_finite_) return;
    }
  }

  // A scalar or string, or an empty array or object.
  void scalar(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out_.append("null"); return;
      case Kind::Bool: out_.append(v.as_bool() ? std::string_view("true") : std::string_view("false")); return;
      case Kind::Number: {
        out_.room(40);
        Number n = v.as_number();
        switch (n.repr) {
          case Number::Repr::Int: out_.advance(std::to_chars(out_.cursor(), out_.cursor() + 24, n.i).ptr); break;
          case Number::Repr::UInt: out_.advance(std::to_chars(out_.cursor(), out_.cursor() + 24, n.u).ptr); break;
          case Number::Repr::Float:
            if (!std::isfinite(n.f)) {
              non_finite_ = true;
              return;
            }
            write_float(out_, n.f);
            break;
        }
        return;
      }
      case Kind::String:
      case Kind::Datetime: text(v.as_text(), v.text_is_inline()); return;
      case Kind::Array: out_.append("[]"); return;
      case Kind::Object: out_.append("{}"); return;
    }
  }

  // A top-level object or array of two or more members, fewer than 2^32 (the
  // range of members left packs both ends in one word). Once `split_from`
  // bytes are written and two members remain, a second thread writes members
  // from the back into a buffer of its own while this one goes on from the
  // front; where they meet, the other thread's members are appended in order.
  void write_top(const Value& top, std::size_t split_from) {
    const std::size_t count = top.is_object() ? top.as_object().size() : top.as_array().size();
    TwoEndedRange range(count);
    std::unique_ptr<SharedStorage> shared;  // outlives the other thread, which writes into it
    struct Unfence {
      OutBuffer& out;
      ~Unfence() { out.set_fence(nullptr); }
    } unfence{out_};
    std::unique_ptr<Back> back;
    const std::size_t start = out_.size();
    out_.append(top.is_object() ? '{' : '[');
    bool first = true;
    std::size_t i;
    while (range.take_front(i)) {
      separator(first, 1);
      write_member(top, i);
      if (non_finite_) return;  // the other thread, if any, is stopped and joined by ~Back
      std::size_t written = out_.size() - start;
      if (!back && written >= split_from && i + 2 < count) {
        // The members left, at the size of those so far.
        std::size_t reserve = 0;
        if (__builtin_mul_overflow(written / (i + 1), count - i - 1, &reserve)) reserve = 0;
        back = start_back(top, range, reserve, shared);
        // This buffer takes the other thread's members at the end, unless they
        // are handed over: room for all of them, and half as much again, as
        // the first members are a rough guide (on the benchmark document they
        // predict two thirds of the rest) and regrowing would copy everything
        // written so far. Storage never written costs address space only.
        if (back && detached_ == nullptr) out_.reserve(reserve + reserve / 2);
      }
      if (back) step(detail::SplitStep::FrontTakes);
    }
    if (back) {
      step(detail::SplitStep::FrontDone);
      back->thread.join();
      if (back->failed) throw std::bad_alloc();
      if (back->non_finite) {
        non_finite_ = true;
        return;
      }
      if (detached_ != nullptr) {
        detached_->at = out_.size();
        detached_->text = std::move(back->text);
        detached_->ends = std::move(back->ends);
      } else {
        out_.room(back->text.size());
        for (std::string_view member : members_in_order(back->text, back->ends)) out_.put(member);
      }
    }
    close(top.is_object() ? '}' : ']', 0);
    if (shared) {
      detached_->tail = shared->back_part();
      detached_->kept = std::move(shared->kept);
      detached_->head = std::string_view(detached_->kept.data(), shared->kept_used);
    }
  }

 private:
  struct Back {
    Task thread;
    std::atomic<bool> stop{false};
    std::string text;
    std::vector<std::size_t> ends;  // where each member written ends in `text`
    SharedStorage* shared = nullptr;  // where members go first, while they fit
    bool non_finite = false;
    bool failed = false;
    ~Back() {
      stop.store(true, std::memory_order_relaxed);
      step(detail::SplitStep::FrontDone);
      thread.join();
    }
  };

  std::unique_ptr<Back> start_back(const Value& top, TwoEndedRange& range, std::size_t reserve,
                                   std::unique_ptr<SharedStorage>& shared) {
    auto back = std::make_unique<Back>();
    try {
      back->text.reserve(reserve);
      advise_huge_pages(back->text);
    } catch (const std::exception&) {
      // Only a head start: the buffer grows as it is written.
    }
    Back* b = back.get();
    // The free storage above what this thread may write now, when there is a
    // useful amount of it (and offsets fit the shared word).
    if (detached_ != nullptr) {
      constexpr std::size_t kUseful = 64 * 1024;
      const std::size_t front = out_.writable_end(), top_end = std::min(detached_->reuse_below, out_.capacity());
      if (front + SharedStorage::kGap + kUseful <= top_end && top_end < (std::uint64_t{1} << 32)) {
        shared = std::make_unique<SharedStorage>(out_.storage(), front, top_end);
        b->shared = shared.get();
      }
    }
    try {
      back->thread.start([b, &top, &range, pretty = pretty_]() noexcept {
        write_back(*b, top, range, pretty);
        step(detail::SplitStep::BackDone);
      });
    } catch (const std::system_error&) {
      shared.reset();
      return nullptr;  // no thread to be had: this one writes everything
    }
    // Nothing was written since `front` was taken: this thread's room is claimed from now on.
    if (shared) out_.set_fence(shared.get());
    return back;
  }

  static void write_back(Back& back, const Value& top, TwoEndedRange& range, bool pretty) noexcept {
    try {
      OutBuffer out(back.text);
      Writer writer(out, pretty);
      bool first = false;
      // Members go into the shared storage, each written here first, until one
      // does not fit; from then on all stay here, so that the shared part holds
      // the last members of the document, in order.
      bool into_shared = back.shared != nullptr;
      std::size_t i;
      while (!back.stop.load(std::memory_order_relaxed) && (step(detail::SplitStep::BackTakes), range.take_back(i))) {
        const std::size_t start = out.size();  // an offset: writing the member may move the buffer
        writer.separator(first, 1);
        writer.write_member(top, i);
        if (writer.non_finite_) {
          back.non_finite = true;
          return;
        }
        if (into_shared) {
          const std::size_t n = out.size() - start;
          if (char* to = back.shared->claim_back(n)) {
            std::memcpy(to, out.cursor() - n, n);
            out.advance(out.cursor() - n);
            continue;
          }
          into_shared = false;
        }
        back.ends.push_back(out.size());
      }
    } catch (...) {
      back.failed = true;
    }
  }

  static void step(detail::SplitStep s) {
    if (detail::split_step_hook != nullptr) detail::split_step_hook(s);
  }

  void write_member(const Value& top, std::size_t i) {
    if (top.is_array()) {
      write(top.as_array()[i], 1);
    } else {
      write_entry(top.as_object().entries()[i], 1);
    }
  }

  // "key": value, the value at `depth`.
  void write_entry(const Entry& e, std::size_t depth) {
    key(e.key);
    write(e.value, depth);
  }

  // "key": and the space after the colon when pretty.
  void key(const Str& k) {
    text(k.view(), k.is_inline());
    out_.room(2);
    out_.put(':');
    if (pretty_) out_.put(' ');
  }

  // An array or object being written: its members and the next one to write.
  struct Open {
    const void* items;  // Value[] of an array, Entry[] of an object
    std::size_t size;
    std::size_t next;
    bool object;
  };
  // A non-empty array or object, which is entered rather than written at once.
  static bool open(const Value& v) noexcept {
    return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
  }
  // Writes the opening bracket of `v`, for which open() holds.
  Open entered(const Value& v) {
    if (v.is_object()) {
      out_.append('{');
      const Object::Entries& entries = v.as_object().entries();
      return Open{entries.data(), entries.size(), 0, true};
    }
    out_.append('[');
    const Array& items = v.as_array();
    return Open{items.data(), items.size(), 0, false};
  }

  // The walk is bound by the loads of container nodes, which sit apart from
  // their parents: a sibling's node is asked for while the nodes before it are
  // written.
  static constexpr std::size_t kAhead = 2;

  // A key or string; `inline_node` when it sits in a node's sixteen bytes.
  void text(std::string_view s, bool inline_node) {
    if (inline_node) {
      write_inline_string(out_, s);
    } else {
      write_string(out_, s);
    }
  }

  // ",\n" and the indentation of up to kFastDepth levels, copied as one fixed
  // block and then cut to length: one store sequence instead of a memset call.
  static constexpr std::size_t kFastDepth = 29;
  static constexpr std::size_t kBlock = 64;
  static constexpr auto kBreak = [] {
    std::array<char, kBlock> t{};
    t.fill(' ');
    t[0] = ',';
    t[1] = '\n';
    return t;
  }();

  // A line break and indentation, preceded by a comma when `comma`.
  void line_break(bool comma, std::size_t depth) {
    out_.room(kBlock + 2 * depth);
    char* p = out_.cursor();
    if (depth <= kFastDepth) {
      std::memcpy(p, kBreak.data() + !comma, kBlock - 1);
      out_.advance(p + comma + 1 + 2 * depth);
      return;
    }
    if (comma) *p++ = ',';
    *p++ = '\n';
    std::memset(p, ' ', depth * 2);
    out_.advance(p + depth * 2);
  }
  void separator(bool& first, std::size_t depth) {
    if (pretty_) {
      line_break(!first, depth);
    } else if (!first) {
      out_.append(',');
    }
    first = false;
  }
  void close(char bracket, std::size_t depth) {
    if (pretty_) line_break(false, depth);
    out_.append(bracket);
  }

  OutBuffer& out_;
  bool pretty_;
  DetachedMembers* detached_;  // where the second thread's members go, or null
  std::vector<Open> open_;     // the containers that the one being written is inside of

 public:
  bool non_finite_ = false;
};

}  // namespace

namespace {

// Texts from this size on are read by two threads when a split point is found.
constexpr std::size_t kSplitFrom = 1024 * 1024;

// Where a top-level member can start: a key's opening quote in an object, the
// first byte of a value in an array.
bool starts_member(char c, bool array) noexcept {
  if (!array) return c == '"';
  return c == '{' || c == '[' || c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n';
}

// A split point for a second thread: the start of a member on a line indented
// as the first member of the top-level container, at or after `near` (within
// a quarter of the text). A raw line feed never occurs inside a JSON string,
// so such a line starts outside every string; whether the member belongs to
// the top-level container is settled when the reader gets there.
struct SplitPoint {
  const char* at = nullptr;
  bool array = false;
};

SplitPoint find_split(std::string_view text, std::size_t near) noexcept {
  std::size_t i = 0;
  while (i < text.size() && is_ws(text[i])) ++i;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return {};
  bool array = text[i] == '[';
  ++i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  if (i == text.size() || text[i] != '\n') return {};
  std::size_t j = i + 1;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j == text.size() || !starts_member(text[j], array)) return {};
  std::string_view line_start = text.substr(i, j - i);  // line feed and indentation
  std::size_t from = std::max(near, j);
  std::string_view window = text.substr(std::min(from, text.size()), text.size() / 4 + line_start.size() + 1);
  for (std::size_t at = window.find(line_start); at != std::string_view::npos;
       at = window.find(line_start, at + 1)) {
    std::size_t member = at + line_start.size();
    if (member < window.size() && starts_member(window[member], array)) return {window.data() + member, array};
  }
  return {};
}

// Reads `text`, with a second thread from the first split point at or after
// `near`, if any. With `utf8`, strings are checked for UTF-8 and the outcome
// is set when the read succeeds.
std::expected<Value, JsonSyntaxError> read_text(std::string_view text, std::optional<std::size_t> near, bool wait,
                                                bool* utf8) {
  Reader reader(text, utf8 != nullptr);
  if (near) {
    if (SplitPoint split = find_split(text, *near); split.at != nullptr) reader.start_split(split.at, split.array, wait);
  }
  auto doc = reader.run();
  if (doc && utf8 != nullptr) *utf8 = reader.utf8();
  return doc;
}

// Where a large text is split for a second thread.
std::optional<std::size_t> split_near(std::string_view text) {
  if (text.size() < kSplitFrom || !have_second_core()) return std::nullopt;
  return text.size() / 2;
}

}  // namespace

std::expected<Value, JsonSyntaxError> read_json(std::string_view text) {
  return read_text(text, split_near(text), false, nullptr);
}

std::expected<Value, JsonSyntaxError> read_json_unchecked(std::string_view text, bool& utf8) {
  return read_text(text, split_near(text), false, &utf8);
}

std::expected<Value, JsonSyntaxError> detail::read_json_split(std::string_view text, std::size_t near, bool wait) {
  return read_text(text, near, wait, nullptr);
}

std::expected<Value, JsonSyntaxError> detail::read_json_alone(std::string_view text, bool indexed, bool* utf8) {
  Reader reader(text, utf8 != nullptr);
  if (indexed) reader.use_index();
  auto doc = reader.run();
  if (doc && utf8 != nullptr) *utf8 = reader.utf8();
  return doc;
}

namespace {

// Texts from this size on are written by two threads; sooner when the run
// keeps a thread ready, which takes the work at once.
constexpr std::size_t kSplitWriteFrom = 1024 * 1024;
constexpr std::size_t kSplitWriteWithStandbyFrom = 64 * 1024;

}  // namespace

std::vector<std::string_view> DetachedMembers::pieces(std::string_view main) const {
  std::vector<std::string_view> parts = members_in_order(text, ends);
  parts.insert(parts.begin(), main.substr(0, at));
  if (!head.empty()) parts.insert(parts.begin(), head);
  if (!tail.empty()) parts.push_back(tail);
  parts.push_back(main.substr(at));
  return parts;
}

void (*detail::split_step_hook)(detail::SplitStep) = nullptr;

bool detail::write_json_split(std::string& out, const Value& doc, bool pretty, std::size_t split_from,
                              DetachedMembers* detached) {
  OutBuffer buffer(out);
  Writer writer(buffer, pretty, detached);
  std::size_t count = doc.is_object() ? doc.as_object().size() : doc.is_array() ? doc.as_array().size() : 0;
  if (count >= 2 && count < (std::size_t{1} << 32)) {
    writer.write_top(doc, split_from);
  } else {
    writer.write(doc, 0);
  }
  return !writer.non_finite_;
}

struct JsonLineWriter::State {
  explicit State(std::string& target) : out(target), writer(out, false) {}
  OutBuffer out;
  Writer writer;
};

JsonLineWriter::JsonLineWriter(std::string& out) : state_(std::make_unique<State>(out)) {}
JsonLineWriter::~JsonLineWriter() = default;

void JsonLineWriter::text(std::string_view text) { state_->out.append(text); }

bool JsonLineWriter::value(const Value& v) {
  const std::size_t mark = state_->out.size();
  state_->writer.write(v, 0);
  if (!state_->writer.non_finite_) return true;
  state_->writer.non_finite_ = false;
  state_->out.advance(state_->out.storage() + mark);
  return false;
}

std::size_t JsonLineWriter::size() const noexcept { return state_->out.size(); }

bool write_json_checked(std::string& out, const Value& doc, bool pretty, DetachedMembers* detached) {
  std::size_t split_from = !have_second_core()                   ? SIZE_MAX
                           : detail::current_standby != nullptr ? kSplitWriteWithStandbyFrom
                                                                : kSplitWriteFrom;
  return detail::write_json_split(out, doc, pretty, split_from, detached);
}

void write_json(std::string& out, const Value& doc, bool pretty) { write_json_checked(out, doc, pretty); }

std::string write_json(const Value& doc, bool pretty) {
  std::string out;
  out.reserve(128);
  write_json(out, doc, pretty);
  return out;
}

namespace {

// The digits of a value that is an integer below 2^50 once scaled by a small
// power of ten, found without the general algorithm. Let t be value * 10^j
// computed exactly and m the integer nearest to the rounded product. For
// m < 2^50 the doubles next to `value` are less than a quarter apart once
// scaled, so at most one integer reads back as `value` at each j, and it is m;
// the first j at which m reads back (m / 10^j, both exact doubles, rounds
// once) therefore gives the fewest digits. Values that need more digits than
// fit below 2^50 go to the general conversion.
bool short_float_digits(double value, FloatDigits& d) noexcept {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr double kLimit = static_cast<double>(std::uint64_t{1} << 50);
  if (!(value >= 1e-5 && value < kLimit)) return false;
  // Rounds half up; exact, as the scaled value + 0.5 is below 2^51. A tie never
  // reads back either way, so how it rounds does not matter.
  auto nearest = [value](int j) { return static_cast<std::uint64_t>(value * kPow10[j] + 0.5); };
  auto reads_back = [value](std::uint64_t n, int j) { return static_cast<double>(n) / kPow10[j] == value; };
  // Once m reads back at j, 10m is the integer nearest to the value scaled at
  // j + 1 (the scaled doubles next to it are still less than a quarter apart)
  // and reads back too: a value that does not read back at the last j below
  // the limit, such as a double of 16 or 17 digits, reads back at none.
  int last = 15;
  while (value * kPow10[last] >= kLimit) --last;
  if (!reads_back(nearest(last), last)) return false;
  for (int j = 0; j <= last; ++j) {
    std::uint64_t n = nearest(j);
    if (!reads_back(n, j)) continue;
    if (n == 0) return false;
    char buf[20];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    int len = static_cast<int>(end - buf);
    while (len > 1 && buf[len - 1] == '0') --len;  // only when j == 0
    std::memcpy(d.digits, buf, static_cast<std::size_t>(len));
    d.count = len;
    d.exponent = static_cast<int>(end - buf) - 1 - j;
    return true;
  }
  return false;
}

}  // namespace

FloatDigits float_digits(double value) noexcept {
  FloatDigits d{};
  if (short_float_digits(value, d)) return d;
  // Shortest round-trip scientific form, "d.ddde+XX", taken apart.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  while (p != end && *p != 'e') {
    if (*p != '.') d.digits[d.count++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p != end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  d.exponent = exponent;
  return d;
}

}  // namespace velm
