#include "core/toml.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/datetime.hpp"
#include "core/json.hpp"
#include "core/origin/key_spots.hpp"
#include "core/out_buffer.hpp"
#include "core/utf8.hpp"
#include "core/visible.hpp"

namespace velm {

namespace {

struct FaultText {
  const char* description;
  const char* expected;  // nullptr when there is no useful list
};

// Indexed by TomlFault.
constexpr FaultText kFaultTexts[] = {
    {"unexpected content", "newline, `#`"},
    {"key without value", "`.`, `=`"},
    {"unexpected content after key", "`.`, `=`"},
    {"missing value for key", nullptr},
    {"invalid value", "string, number, boolean, date-time, array, inline table"},
    {"carriage return without line feed", nullptr},
    {"control character in comment", nullptr},
    {"invalid UTF-8", nullptr},
    {"nesting deeper than 128 levels of tables and arrays", nullptr},
    {"invalid unquoted key", "letter, digit, `-`, `_`, `\"`, `'`"},
    {"multi-line strings cannot be keys", nullptr},
    {"unclosed table header", "`.`, `]`"},
    {"unclosed array of tables header", "`.`, `]]`"},
    {"unclosed array", "`,`, `]`"},
    {"unexpected content in array", "`,`, `]`"},
    {"missing array element", "value, `]`"},
    {"unclosed inline table", "`,`, `}`"},
    {"unexpected content in inline table", "`,`, `}`"},
    {"missing key in inline table", "key, `}`"},
    {"unclosed basic string", "`\"`"},
    {"unclosed literal string", "`'`"},
    {"unclosed multi-line basic string", "`\"\"\"`"},
    {"unclosed multi-line literal string", "`'''`"},
    {"control character in string", nullptr},
    {"invalid escape sequence",
     "`b`, `t`, `n`, `f`, `r`, `e`, `\"`, `\\`, `xHH`, `uHHHH`, `UHHHHHHHH`"},
    {"invalid hexadecimal escape", "hexadecimal digit"},
    {"invalid unicode escape", "code point below D800, or from E000 to 10FFFF"},
    {"too many quotes at the end of a multi-line string", nullptr},
    {"invalid number", nullptr},
    {"unexpected leading zero", nullptr},
    {"integers with a radix cannot be signed", nullptr},
    {"redundant numeric sign", nullptr},
    {"misplaced underscore", "digit"},
    {"missing digits after decimal point", "digit"},
    {"missing digits in exponent", "digit"},
    {"invalid hexadecimal integer", "hexadecimal digit"},
    {"invalid octal integer", "digit from 0 to 7"},
    {"invalid binary integer", "`0`, `1`"},
    {"integer out of range", "value from -9223372036854775808 to 9223372036854775807"},
    {"float out of range", nullptr},
    {"invalid date-time", nullptr},
    {"duplicate key", nullptr},
    {"duplicate table", nullptr},
    {"table already defined by dotted keys", nullptr},
    {"dotted keys cannot extend a table defined elsewhere", nullptr},
    {"cannot extend an inline table", nullptr},
    {"cannot append to an array defined as a value", nullptr},
    {"key holds a value that is not a table", nullptr},
    {"table header names an array of tables", nullptr},
    {"array of tables header names a table", nullptr},
};
static_assert(std::size(kFaultTexts) == static_cast<std::size_t>(TomlFault::ArrayHeaderOnTable) + 1);

// ---- byte classes ------------------------------------------------------------

template <class Pred>
constexpr std::array<bool, 256> byte_table(Pred pred) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = pred(c);
  return t;
}

constexpr auto kBareKey = byte_table([](int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
});
// Characters that may run on from a number, boolean or date-time: anything here
// right after such a value makes the whole run one bad token.
constexpr auto kTokenChar = byte_table([](int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '+' || c == '.' || c == ':';
});
// Bytes taken as they are inside a basic string (tab and printable ASCII).
constexpr auto kBasicPlain = byte_table([](int c) {
  return c == '\t' || (c >= 0x20 && c < 0x7F && c != '"' && c != '\\');
});
constexpr auto kLiteralPlain = byte_table([](int c) {
  return c == '\t' || (c >= 0x20 && c < 0x7F && c != '\'');
});
constexpr auto kCommentPlain = byte_table([](int c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });

// The first byte from p on that may end a run of plain string content: a control
// (tab included, which the caller's byte loop then takes), DEL, a byte of 0x80 or
// more, `stop1` or `stop2`. Sixteen bytes at a time where the vector unit allows;
// it stops short of the last sixteen bytes, which are left to the caller.
inline const char* skip_plain_block(const char* p, const char* end, char stop1, char stop2) noexcept {
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8(stop1), b = _mm_set1_epi8(stop2);
  const __m128i del = _mm_set1_epi8(0x7F), space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes of 0x80 and more are negative, so below the space too.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(x, b)),
                               _mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmplt_epi8(x, space)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#else
  (void)end, (void)stop1, (void)stop2;
#endif
  return p;
}

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at p is a bare-key byte: A-Z, a-z, 0-9, - or _.
inline unsigned bare_key_bytes16(const void* p) noexcept {
  const __m128i x = _mm_loadu_si128(static_cast<const __m128i*>(p));
  const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));  // A-Z onto a-z; 0x80 and up stay negative
  const __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                      _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
  const __m128i punct = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(alpha, digit), punct)));
}
#endif

// The next line feed from p on, or end. Inline, as lines are short.
inline const char* find_line_feed(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && *p != '\n') ++p;
  return p;
}

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline unsigned char byte(char c) noexcept { return static_cast<unsigned char>(c); }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence of a non-ASCII character at `p`, or 0.
// Overlong forms, surrogates and code points above U+10FFFF are refused.
std::size_t utf8_length(const char* p, const char* end) noexcept {
  unsigned char b0 = byte(p[0]);
  auto cont = [&](std::ptrdiff_t i) { return p + i < end && (byte(p[i]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char b1 = byte(p[1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char b1 = byte(p[1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// ---- reader --------------------------------------------------------------------

// How a table came to exist; it decides which later definitions may touch it.
// Tables that are not registered at all are inline tables (sealed), and arrays
// that are not registered are static arrays.
enum class Origin : std::uint8_t {
  Implicit,       // named on the way to a header's last key: [a.b] creates a
  Header,         // defined by its own [header]
  Dotted,         // created by a dotted key in one section or inline table
  ArrayOfTables,  // an array made by [[header]]s
};

struct TableInfo {
  Origin origin;
  std::uint32_t scope;  // for Dotted: the section or inline table that created it
};

// The registered tables and arrays of tables, by address (their storage never
// moves while the document is built). Open addressing over one flat array: a
// document registers a table per header, so this runs once per section.
class TableRegistry {
 public:
  TableInfo* find(const void* key) noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].info;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }

  void add(const void* key, TableInfo info) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = slot_of(key);
    while (slots_[i].key != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{key, info};
    ++count_;
  }

 private:
  struct Slot {
    const void* key = nullptr;
    TableInfo info{};
  };

  // Fibonacci hashing: the top bits of the product mix every bit of the address.
  std::size_t slot_of(const void* key) const noexcept {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    for (const Slot& s : old) {
      if (s.key == nullptr) continue;
      std::size_t i = slot_of(s.key);
      while (slots_[i].key != nullptr) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t count_ = 0;
};

// One part of a dotted key. Quoted keys with escapes are decoded into the
// reader's key buffer; `text` is filled in once the whole key has been read.
struct KeyPart {
  const char* at;  // source span, for error markers
  std::size_t len;
  std::size_t decoded_at;  // kInSource when `text` points into the source
  std::string_view text;
};

constexpr std::size_t kInSource = static_cast<std::size_t>(-1);

// One pass over the text: values with a stack of the arrays and inline tables
// they are in (at most kTomlMaxDepth levels) instead of recursion, and a table
// walk per header and per dotted key. On a fault the reader records it and
// unwinds by returning false. Given a KeySpots, it also notes where keys stand.
class Reader {
 public:
  Reader(std::string_view text, KeySpots* spots)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), spots_(spots) {
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    if (text.size() >= 3 && std::memcmp(text.data(), kBom, 3) == 0) {
      begin_ += 3;
      p_ += 3;
    }
  }

  std::expected<Value, TomlSyntaxError> run() {
    Value root = Value::object();
    root_ = &root.as_object();
    current_ = root_;
    current_depth_ = 1;
    if (!document()) return std::unexpected(error());
    if (spots_ != nullptr) [[unlikely]] place_keys();
    return root;
  }

 private:
  // ---- faults ----

  bool fail(TomlFault fault, const char* at, std::size_t len = 1) {
    fault_ = fault;
    fail_at_ = at;
    fail_len_ = len;
    description_.clear();
    return false;
  }

  // The length of the run of token characters starting at `from`, at least 1.
  std::size_t token_length(const char* from) const noexcept {
    const char* q = from;
    while (q < end_ && kTokenChar[byte(*q)]) ++q;
    return q == from ? 1 : static_cast<std::size_t>(q - from);
  }

  TomlSyntaxError error() const;

  // ---- layout ----

  // The scanning loops work on a local copy of the cursor, which the compiler
  // can keep in a register.
  void skip_ws() noexcept {
    const char* p = p_;
    while (p < end_ && (*p == ' ' || *p == '\t')) ++p;
    p_ = p;
  }

  void skip_class(const std::array<bool, 256>& cls) noexcept {
    const char* p = p_;
    while (p < end_ && cls[byte(*p)]) ++p;
    p_ = p;
  }

  // The plain content of a string, ended by a quote `q`, a backslash (for basic
  // strings: pass q == '"') or a byte the caller must look at.
  void skip_string_plain(const std::array<bool, 256>& cls, char q) noexcept {
    p_ = skip_plain_block(p_, end_, q, q == '"' ? '\\' : q);
    skip_class(cls);
  }

  // A comment from its `#` to the end of the line (the line ending is left).
  bool comment() {
    ++p_;
    for (;;) {
      skip_class(kCommentPlain);
      if (p_ >= end_ || *p_ == '\n') return true;
      if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n') return true;
      if (byte(*p_) >= 0x80) {
        std::size_t n = utf8_length(p_, end_);
        if (n == 0) return fail(TomlFault::InvalidUtf8, p_);
        p_ += n;
        continue;
      }
      return fail(TomlFault::ControlInComment, p_);
    }
  }

  // Whitespace, comments and line endings, as allowed inside arrays and inline tables.
  bool skip_ws_comments_newlines() {
    for (;;) {
      skip_ws();
      if (p_ >= end_) return true;
      char c = *p_;
      if (c == '\n') {
        ++p_;
      } else if (c == '\r') {
        if (p_ + 1 >= end_ || p_[1] != '\n') return fail(TomlFault::LoneCarriageReturn, p_);
        p_ += 2;
      } else if (c == '#') {
        if (!comment()) return false;
      } else {
        return true;
      }
    }
  }

  // After a key/value pair or a header: optional whitespace and comment, then the
  // end of the line or of the text.
  bool end_of_line() {
    skip_ws();
    if (p_ < end_ && *p_ == '#' && !comment()) return false;
    if (p_ >= end_) return true;
    if (*p_ == '\n') {
      ++p_;
      return true;
    }
    if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n') {
      p_ += 2;
      return true;
    }
    if (*p_ == '\r') return fail(TomlFault::LoneCarriageReturn, p_);
    return fail(TomlFault::UnexpectedContent, p_, token_length(p_));
  }

  bool document() {
    for (;;) {
      skip_ws();
      if (p_ >= end_) return true;
      char c = *p_;
      if (c == '\n') {
        ++p_;
        continue;
      }
      if (c == '\r') {
        if (p_ + 1 >= end_ || p_[1] != '\n') return fail(TomlFault::LoneCarriageReturn, p_);
        p_ += 2;
        continue;
      }
      if (c == '#') {
        if (!comment()) return false;
        continue;
      }
      if (c == '[') {
        if (!header()) return false;
      } else {
        if (!keyval(*current_, current_depth_, scope_)) return false;
      }
      if (!end_of_line()) return false;
    }
  }

  // ---- keys ----

  // A dotted key into key_; leaves p_ after the trailing whitespace.
  bool key() {
    key_.clear();
    decoded_keys_.clear();
    for (;;) {
      // Every part but the last names a table, so a longer key nests too deep
      // wherever it stands; stop before collecting the rest of it.
      if (key_.size() == kTomlMaxDepth) return fail(TomlFault::NestingTooDeep, p_, token_length(p_));
      if (!simple_key()) return false;
      skip_ws();
      if (p_ < end_ && *p_ == '.') {
        ++p_;
        skip_ws();
        continue;
      }
      break;
    }
    for (KeyPart& part : key_) {
      if (part.decoded_at != kInSource) {
        part.text = std::string_view(decoded_keys_).substr(part.decoded_at, part.text.size());
      }
    }
    return true;
  }

  bool simple_key() {
    const char* start = p_;
    if (p_ < end_ && kBareKey[byte(*p_)]) {
#if defined(__SSE2__)
      // Bare keys are short: one look at sixteen bytes finds the end of most.
      if (end_ - p_ >= 16) {
        auto other = ~bare_key_bytes16(p_) & 0xFFFFu;
        if (other != 0) {
          p_ += std::countr_zero(other);
        } else {
          p_ += 16;
          skip_class(kBareKey);
        }
      } else {
        skip_class(kBareKey);
      }
#else
      skip_class(kBareKey);
#endif
      key_.push_back(KeyPart{start, static_cast<std::size_t>(p_ - start), kInSource,
                             std::string_view(start, static_cast<std::size_t>(p_ - start))});
      return true;
    }
    if (p_ < end_ && (*p_ == '"' || *p_ == '\'')) {
      char q = *p_;
      if (end_ - p_ >= 3 && p_[1] == q && p_[2] == q) return fail(TomlFault::MultilineKey, p_, 3);
      std::size_t offset = decoded_keys_.size();
      std::string_view text;
      bool decoded = false;
      if (q == '"' ? !basic_string(decoded_keys_, text, decoded) : !literal_string(text)) return false;
      std::size_t len = static_cast<std::size_t>(p_ - start);
      if (decoded) {
        key_.push_back(KeyPart{start, len, offset, std::string_view(nullptr, decoded_keys_.size() - offset)});
      } else {
        key_.push_back(KeyPart{start, len, kInSource, text});
      }
      return true;
    }
    return fail(TomlFault::InvalidKey, p_, p_ < end_ ? token_length(p_) : 1);
  }

  // ---- table bookkeeping ----

  TableInfo* info(const void* container) { return tables_.find(container); }

  bool deeper(std::size_t depth, const KeyPart& part) {
    if (depth > kTomlMaxDepth) return fail(TomlFault::NestingTooDeep, part.at, part.len);
    return true;
  }

  Object* new_table(Object& parent, const KeyPart& part, Origin origin, std::uint32_t scope,
                    std::size_t room = 4) {
    if (spots_ != nullptr) [[unlikely]] note_key(parent, parent.size(), part);
    NodeStorage<Object> node;
    Value& v = parent.append_new(Str(part.text), Value::object(node, sized_object(room)));
    Object* table = &v.as_object();
    tables_.add(table, TableInfo{origin, scope});
    return table;
  }

  // Tables receive their keys one by one; room for the expected number saves
  // the regrowths, each of which would copy the entries and leave the old block
  // unused in a document arena.
  static Object sized_object(std::size_t room) {
    Object obj;
    if (room != 0) obj.reserve(room);
    return obj;
  }

  // The number of key/value lines that follow a header, up to the next header:
  // lines that are neither blank nor comments, counted up to a small bound. Lines
  // inside multi-line values count too; this only sizes the table.
  std::size_t section_size_hint() const noexcept {
    constexpr std::size_t kMaxHint = 64;
    std::size_t count = 0;
    const char* p = p_;
    while (count < kMaxHint) {
      p = find_line_feed(p, end_);
      if (p == end_) break;
      ++p;
      while (p < end_ && (*p == ' ' || *p == '\t')) ++p;
      if (p >= end_ || *p == '[') break;
      count += *p != '#' && *p != '\n' && *p != '\r';
    }
    return count;
  }

  // [a.b.c] and [[a.b.c]]: walks from the root through every part but the last.
  bool header() {
    bool array = p_ + 1 < end_ && p_[1] == '[';
    p_ += array ? 2 : 1;
    skip_ws();
    if (!key()) return false;
    if (array) {
      if (end_ - p_ < 2 || p_[0] != ']' || p_[1] != ']') {
        return fail(TomlFault::UnclosedArrayHeader, p_, p_ < end_ ? token_length(p_) : 1);
      }
      p_ += 2;
    } else {
      if (p_ >= end_ || *p_ != ']') {
        return fail(TomlFault::UnclosedHeader, p_, p_ < end_ ? token_length(p_) : 1);
      }
      ++p_;
    }

    Object* table = root_;
    std::size_t depth = 1;
    const std::size_t last = key_.size() - 1;
    // Most headers repeat the first parts of the one before ([a.b.c] after
    // [a.b]); those parts lead to the tables they led to then.
    std::size_t i = 0;
    while (i < last && i < header_path_.size() && header_path_[i].text == key_[i].text) {
      table = header_path_[i].table;
      depth = header_path_[i].depth;
      ++i;
    }
    header_path_.resize(i);
    for (; i < last; ++i) {
      const KeyPart& part = key_[i];
      Value* v = table->find(part.text);
      if (v == nullptr) {
        if (!deeper(depth + 1, part)) return false;
        table = new_table(*table, part, Origin::Implicit, 0);
        ++depth;
      } else if (v->is_object()) {
        if (info(&v->as_object()) == nullptr) return fail(TomlFault::ExtendInlineTable, part.at, part.len);
        table = &v->as_object();
        ++depth;
      } else if (v->is_array()) {
        TableInfo* ti = info(&v->as_array());
        if (ti == nullptr) return fail(TomlFault::ExtendStaticArray, part.at, part.len);
        table = &v->as_array().back().as_object();
        depth += 2;
      } else {
        return fail(TomlFault::NotATable, part.at, part.len);
      }
      remember_header_part(i, table, depth);
    }

    const KeyPart& part = key_[last];
    Value* v = table->find(part.text);
    if (!array) {
      if (v == nullptr) {
        if (!deeper(depth + 1, part)) return false;
        table = new_table(*table, part, Origin::Header, 0, section_size_hint());
      } else if (v->is_object()) {
        TableInfo* ti = info(&v->as_object());
        if (ti == nullptr) return fail(TomlFault::ExtendInlineTable, part.at, part.len);
        if (ti->origin == Origin::Header) return fail(TomlFault::DuplicateTable, part.at, part.len);
        if (ti->origin == Origin::Dotted) return fail(TomlFault::TableDefinedByDottedKeys, part.at, part.len);
        ti->origin = Origin::Header;
        // Made on the way to an earlier header, it now stands at its own.
        if (spots_ != nullptr) [[unlikely]] note_key(*table, table->find_index(part.text), part);
        table = &v->as_object();
      } else if (v->is_array() && info(&v->as_array()) != nullptr) {
        return fail(TomlFault::TableHeaderOnArray, part.at, part.len);
      } else {
        return fail(TomlFault::DuplicateKey, part.at, part.len);
      }
      current_depth_ = depth + 1;
    } else {
      if (!deeper(depth + 2, part)) return false;
      Array* items;
      if (v == nullptr) {
        if (spots_ != nullptr) [[unlikely]] note_key(*table, table->size(), part);
        Value& arr = table->append_new(Str(part.text), Value::array());
        items = &arr.as_array();
        tables_.add(items, TableInfo{Origin::ArrayOfTables, 0});
      } else if (v->is_array()) {
        if (info(&v->as_array()) == nullptr) return fail(TomlFault::ExtendStaticArray, part.at, part.len);
        items = &v->as_array();
      } else if (v->is_object()) {
        if (info(&v->as_object()) == nullptr) return fail(TomlFault::ExtendInlineTable, part.at, part.len);
        return fail(TomlFault::ArrayHeaderOnTable, part.at, part.len);
      } else {
        return fail(TomlFault::DuplicateKey, part.at, part.len);
      }
      NodeStorage<Object> node;
      items->push_back(Value::object(node, sized_object(section_size_hint())));
      table = &items->back().as_object();
      current_depth_ = depth + 2;
    }
    current_ = table;
    remember_header_part(last, table, current_depth_);
    scope_ = next_scope_++;
    return true;
  }

  // Part i of the current header led to `table` at `depth`. Only parts read
  // from the source are kept (decoded keys live in a buffer that is reused),
  // and only while they follow on from the kept ones.
  void remember_header_part(std::size_t i, Object* table, std::size_t depth) {
    const KeyPart& part = key_[i];
    if (header_path_.size() == i && part.decoded_at == kInSource) header_path_.push_back({part.text, table, depth});
  }

  // key = value into `table` (at `depth`); dotted parts create tables owned by `scope`.
  [[gnu::always_inline]] bool keyval(Object& table, std::size_t depth, std::uint32_t scope) {
    Object* target;
    Str name;
    if (!keyval_key(table, depth, scope, target, name, depth)) return false;
    Value value;
    if (!this->value(value, depth)) return false;
    target->append_new(std::move(name), std::move(value));
    return true;
  }

  // The key and the equals sign of key = value into `table` (at `depth`): the
  // table the value goes to and its name there, and the depth of the value's
  // arrays and tables. The cursor is left on the value.
  [[gnu::always_inline]] bool keyval_key(Object& table, std::size_t depth, std::uint32_t scope, Object*& target,
                                         Str& name, std::size_t& value_depth) {
    if (!key()) return false;
    if (p_ >= end_ || *p_ != '=') {
      if (p_ >= end_ || *p_ == '\n' || *p_ == '\r' || *p_ == '#') {
        return fail(TomlFault::KeyWithoutEquals, p_);
      }
      return fail(TomlFault::UnexpectedAfterKey, p_, token_length(p_));
    }
    ++p_;
    skip_ws();

    target = &table;
    const std::size_t last = key_.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
      const KeyPart& part = key_[i];
      Value* v = target->find(part.text);
      if (v == nullptr) {
        if (!deeper(depth + 1, part)) return false;
        target = new_table(*target, part, Origin::Dotted, scope);
      } else if (v->is_object()) {
        TableInfo* ti = info(&v->as_object());
        if (ti == nullptr) return fail(TomlFault::ExtendInlineTable, part.at, part.len);
        if (ti->origin != Origin::Dotted || ti->scope != scope) {
          return fail(TomlFault::DottedKeysIntoHeaderTable, part.at, part.len);
        }
        target = &v->as_object();
      } else {
        return fail(TomlFault::NotATable, part.at, part.len);
      }
      ++depth;
    }
    const KeyPart& part = key_[last];
    if (target->find(part.text) != nullptr) return fail(TomlFault::DuplicateKey, part.at, part.len);
    // Nothing else joins `target` before the value does: its tables are its own.
    if (spots_ != nullptr) [[unlikely]] note_key(*target, target->size(), part);
    // The value may hold inline tables whose keys reuse key_; keep the name.
    name = Str(part.text);
    value_depth = depth + 1;
    return true;
  }

  // ---- key spots ----

  // The index-th member of `table` is set by the key part `part`. Objects keep
  // their address as the document grows (a Value points at its node), so the
  // address recorded here is the one the finished document has.
  // Out of line, not to weigh on the reader's inlining when no spots are asked.
  [[gnu::noinline, gnu::cold]] void note_key(const Object& table, std::size_t index, const KeyPart& part) {
    noted_.push_back(NotedKey{&table, index, static_cast<std::size_t>(part.at - begin_)});
  }

  // The noted offsets as spots, in the order noted: mostly increasing, which
  // keeps the finder to one pass; a later note for a member replaces an earlier.
  // Runs of notes go to one table, so the spots collect per table, sized once
  // by the table's final size, and are handed over a table at a time.
  void place_keys() {
    SpotFinder finder(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)));
    std::vector<std::pair<const Object*, std::vector<TextSpot>>> tables;
    std::unordered_map<const Object*, std::size_t> slot;
    const Object* last = nullptr;
    std::vector<TextSpot>* spots = nullptr;
    for (const NotedKey& k : noted_) {
      if (k.table != last) {
        auto [it, added] = slot.try_emplace(k.table, tables.size());
        if (added) tables.emplace_back(k.table, std::vector<TextSpot>(k.table->size()));
        last = k.table;
        spots = &tables[it->second].second;
      }
      (*spots)[k.index] = finder.at(k.offset);
    }
    for (const auto& [table, table_spots] : tables) spots_->set_all(*table, table_spots);
  }

  // ---- values ----

  // A value whose arrays and tables would sit at `depth`.
  bool value(Value& out, std::size_t depth) {
    if (p_ < end_ && (*p_ == '[' || *p_ == '{')) return nested(out, depth);
    return scalar(out);
  }

  // A value other than an array or inline table.
  bool scalar(Value& out) {
    if (p_ >= end_) return fail(TomlFault::MissingValue, p_);
    switch (*p_) {
      case '"': {
        scratch_.clear();
        std::string_view text;
        bool decoded = false;
        bool ok = end_ - p_ >= 3 && p_[1] == '"' && p_[2] == '"'
                      ? multiline_basic_string(scratch_, text, decoded)
                      : basic_string(scratch_, text, decoded);
        if (!ok) return false;
        out = Value::string(decoded ? std::string_view(scratch_) : text);
        return true;
      }
      case '\'': {
        scratch_.clear();
        std::string_view text;
        bool decoded = false;
        bool ok = end_ - p_ >= 3 && p_[1] == '\'' && p_[2] == '\''
                      ? multiline_literal_string(scratch_, text, decoded)
                      : literal_string(text);
        if (!ok) return false;
        out = Value::string(decoded ? std::string_view(scratch_) : text);
        return true;
      }
      case 't': return word("true", Value(true), out);
      case 'f': return word("false", Value(false), out);
      case 'i':
      case 'n':
      case '+':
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
      case '9': return number_or_datetime(out);
      case '\n':
      case '\r':
      case '#': return fail(TomlFault::MissingValue, p_);
      default: return fail(TomlFault::InvalidValue, p_, token_length(p_));
    }
  }

  // What reading the members of an array or inline table came to: a fault,
  // its closing bracket under the cursor, or a member that is an array or
  // inline table itself, its bracket under the cursor.
  enum class Step : std::uint8_t { Fail, Closed, Nested };

  // fail, for the walk over arrays and inline tables.
  Step fault(TomlFault what, const char* at, std::size_t len = 1) {
    fail(what, at, len);
    return Step::Fail;
  }

  // An array or inline table being read.
  struct Level {
    bool array;
    bool after_one = false;  // a member was just added: a separator or the end is next
    std::uint32_t scope = 0;  // of an inline table's dotted keys
    std::size_t depth;        // its own
    std::size_t base = 0;     // of an array's elements on element_stack_
    Value table;              // an inline table
    // While a member is an array or inline table itself: where it goes, and its depth.
    Object* target = nullptr;
    Str name;
    std::size_t member_depth = 0;
  };
  // An array or inline table (the cursor on its bracket) whose arrays and
  // tables sit at `depth`. The ones it is inside of are kept on a stack, not
  // by recursion: a small thread stack reads the deepest legal text.
  bool nested(Value& out, std::size_t depth) {
    const std::size_t outer = levels_.size();
    if (!open_level(depth)) return false;
    for (;;) {
      Level& level = levels_.back();
      const Step step = level.array ? elements(level) : members(level);
      if (step == Step::Fail) return false;
      if (step == Step::Nested) {
        if (!open_level(level.member_depth)) return false;
        continue;
      }
      ++p_;
      Value v;
      close_level(v);
      if (levels_.size() == outer) {
        out = std::move(v);
        return true;
      }
      Level& up = levels_.back();
      if (up.array) {
        element_stack_.push_back(std::move(v));
      } else {
        up.target->append_new(std::move(up.name), std::move(v));
      }
      up.after_one = true;
    }
  }

  bool open_level(std::size_t depth) {
    if (depth > kTomlMaxDepth) return fail(TomlFault::NestingTooDeep, p_);
    const bool array = *p_ == '[';
    ++p_;
    Level& level = levels_.emplace_back();
    level.array = array;
    level.depth = depth;
    if (array) {
      // Elements collect on a stack shared by all nesting levels, so that each
      // array is allocated once at its final size.
      level.base = element_stack_.size();
    } else {
      level.table = Value::object();
      level.scope = next_scope_++;
    }
    return true;
  }

  // The innermost level's array or table, its elements moved in; the level is left.
  void close_level(Value& out) {
    Level& level = levels_.back();
    if (level.array) {
      const std::size_t base = level.base;
      NodeStorage<Array> node;
      Array items;
      items.reserve(element_stack_.size() - base);
      for (std::size_t i = base; i < element_stack_.size(); ++i) items.push_back(std::move(element_stack_[i]));
      element_stack_.resize(base);
      out = Value::array(node, std::move(items));
    } else {
      out = std::move(level.table);
    }
    levels_.pop_back();
  }

  // The elements of an array, up to its closing bracket or an element that is
  // an array or inline table itself.
  Step elements(Level& level) {
    for (;; level.after_one = false) {
      if (!level.after_one) {
        if (!skip_ws_comments_newlines()) return Step::Fail;
        if (p_ >= end_) return fault(TomlFault::UnclosedArray, p_);
        if (*p_ == ']') return Step::Closed;
        if (*p_ == ',') return fault(TomlFault::MissingArrayValue, p_);
        if (*p_ == '[' || *p_ == '{') {
          level.member_depth = level.depth + 1;
          return Step::Nested;
        }
        Value item;  // not in place: the stack may move as it grows
        if (!scalar(item)) return Step::Fail;
        element_stack_.push_back(std::move(item));
      }
      if (!skip_ws_comments_newlines()) return Step::Fail;
      if (p_ >= end_) return fault(TomlFault::UnclosedArray, p_);
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') return Step::Closed;
      return fault(TomlFault::ArraySeparator, p_, token_length(p_));
    }
  }

  // The key/value pairs of an inline table, up to its closing brace or a value
  // that is an array or inline table itself.
  Step members(Level& level) {
    for (;; level.after_one = false) {
      if (!level.after_one) {
        if (!skip_ws_comments_newlines()) return Step::Fail;
        if (p_ >= end_) return fault(TomlFault::UnclosedInlineTable, p_);
        if (*p_ == '}') return Step::Closed;
        if (*p_ == ',') return fault(TomlFault::MissingInlineKey, p_);
        Object* target;
        Str name;
        std::size_t depth;
        if (!keyval_key(level.table.as_object(), level.depth, level.scope, target, name, depth)) return Step::Fail;
        if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
          level.target = target;
          level.name = std::move(name);
          level.member_depth = depth;
          return Step::Nested;
        }
        Value value;
        if (!scalar(value)) return Step::Fail;
        target->append_new(std::move(name), std::move(value));
      }
      if (!skip_ws_comments_newlines()) return Step::Fail;
      if (p_ >= end_) return fault(TomlFault::UnclosedInlineTable, p_);
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') return Step::Closed;
      return fault(TomlFault::InlineTableSeparator, p_, token_length(p_));
    }
  }

  bool word(std::string_view w, Value v, Value& out) {
    std::size_t n = w.size();
    if (static_cast<std::size_t>(end_ - p_) >= n && std::memcmp(p_, w.data(), n) == 0 &&
        (end_ - p_ == static_cast<std::ptrdiff_t>(n) || !kTokenChar[byte(p_[n])])) {
      p_ += n;
      out = std::move(v);
      return true;
    }
    return fail(TomlFault::InvalidValue, p_, token_length(p_));
  }

  // ---- strings ----

  // Checks one non-ASCII character at p_ and steps over it.
  bool utf8_char() {
    std::size_t n = utf8_length(p_, end_);
    if (n == 0) return fail(TomlFault::InvalidUtf8, p_);
    p_ += n;
    return true;
  }

  // An escape at p_ (on the backslash), decoded onto `out`.
  bool escape(std::string& out) {
    const char* at = p_;
    if (p_ + 1 >= end_) return fail(TomlFault::InvalidEscape, p_);
    char c = p_[1];
    p_ += 2;
    int digits = 0;
    switch (c) {
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case 'e': out += '\x1B'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return fail(TomlFault::InvalidEscape, at, 2);
    }
    std::uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      int h = p_ < end_ ? hex_value(*p_) : -1;
      if (h < 0) return fail(TomlFault::InvalidHexEscape, p_);
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fail(TomlFault::InvalidCodePoint, at, static_cast<std::size_t>(p_ - at));
    }
    append_utf8(out, cp);
    return true;
  }

  // A basic string with its opening quote at p_. Without escapes, `text` is its
  // content in the source; with escapes the content is appended to `out` and
  // `decoded` is set.
  bool basic_string(std::string& out, std::string_view& text, bool& decoded) {
    const char* open = p_;
    ++p_;
    const char* run = p_;
    for (;;) {
      skip_string_plain(kBasicPlain, '"');
      if (p_ >= end_) return fail(TomlFault::UnclosedBasicString, p_);
      char c = *p_;
      if (c == '"') {
        if (decoded) {
          out.append(run, p_);
        } else {
          text = std::string_view(open + 1, static_cast<std::size_t>(p_ - open - 1));
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!decoded) {
          decoded = true;
          out.append(open + 1, p_);
        } else {
          out.append(run, p_);
        }
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (byte(c) >= 0x80) {
        if (!utf8_char()) return false;
        continue;
      }
      if (c == '\n' || (c == '\r' && p_ + 1 < end_ && p_[1] == '\n')) {
        return fail(TomlFault::UnclosedBasicString, p_);
      }
      return fail(TomlFault::ControlInString, p_);
    }
  }

  bool literal_string(std::string_view& text) {
    const char* open = p_;
    ++p_;
    for (;;) {
      skip_string_plain(kLiteralPlain, '\'');
      if (p_ >= end_) return fail(TomlFault::UnclosedLiteralString, p_);
      char c = *p_;
      if (c == '\'') {
        text = std::string_view(open + 1, static_cast<std::size_t>(p_ - open - 1));
        ++p_;
        return true;
      }
      if (byte(c) >= 0x80) {
        if (!utf8_char()) return false;
        continue;
      }
      if (c == '\n' || (c == '\r' && p_ + 1 < end_ && p_[1] == '\n')) {
        return fail(TomlFault::UnclosedLiteralString, p_);
      }
      return fail(TomlFault::ControlInString, p_);
    }
  }

  // Steps over the line ending right after an opening delimiter, which is not content.
  void skip_first_newline() noexcept {
    if (p_ < end_ && *p_ == '\n') {
      ++p_;
    } else if (end_ - p_ >= 2 && p_[0] == '\r' && p_[1] == '\n') {
      p_ += 2;
    }
  }

  // A run of `q` quotes at p_ inside a multi-line string: either content (one or
  // two) or the closing delimiter with up to two quotes of content before it.
  // Returns the number of content quotes and sets `closed`.
  bool quote_run(char q, std::size_t& content, bool& closed) {
    const char* start = p_;
    while (p_ < end_ && *p_ == q) ++p_;
    std::size_t n = static_cast<std::size_t>(p_ - start);
    if (n < 3) {
      content = n;
      closed = false;
      return true;
    }
    if (n > 5) return fail(TomlFault::QuoteRun, start + 5, n - 5);
    content = n - 3;
    closed = true;
    return true;
  }

  // Multi-line strings are decoded into `out` only when the text differs from the
  // source: escapes, line-ending backslashes and CRLF line endings (kept as LF).
  bool multiline_basic_string(std::string& out, std::string_view& text, bool& decoded) {
    p_ += 3;
    skip_first_newline();
    const char* content = p_;
    const char* run = p_;
    auto flush = [&](const char* upto) {
      if (!decoded) {
        decoded = true;
        out.append(content, upto);
      } else {
        out.append(run, upto);
      }
    };
    for (;;) {
      skip_string_plain(kBasicPlain, '"');
      if (p_ >= end_) return fail(TomlFault::UnclosedMultilineBasicString, p_);
      char c = *p_;
      if (c == '"') {
        const char* quotes = p_;
        std::size_t n;
        bool closed;
        if (!quote_run('"', n, closed)) return false;
        if (closed) {
          if (decoded) {
            out.append(run, quotes + n);
          } else {
            text = std::string_view(content, static_cast<std::size_t>(quotes + n - content));
          }
          return true;
        }
        continue;
      }
      if (c == '\n') {
        ++p_;
        continue;
      }
      if (c == '\r') {
        if (p_ + 1 >= end_ || p_[1] != '\n') return fail(TomlFault::ControlInString, p_);
        flush(p_);
        out += '\n';
        p_ += 2;
        run = p_;
        continue;
      }
      if (c == '\\') {
        // A backslash ending a line removes the line ending and all whitespace after it.
        const char* q = p_ + 1;
        while (q < end_ && (*q == ' ' || *q == '\t')) ++q;
        if (q < end_ && (*q == '\n' || (*q == '\r' && q + 1 < end_ && q[1] == '\n'))) {
          flush(p_);
          p_ = q;
          while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' ||
                               (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n'))) {
            p_ += *p_ == '\r' ? 2 : 1;
          }
          run = p_;
          continue;
        }
        flush(p_);
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (byte(c) >= 0x80) {
        if (!utf8_char()) return false;
        continue;
      }
      return fail(TomlFault::ControlInString, p_);
    }
  }

  bool multiline_literal_string(std::string& out, std::string_view& text, bool& decoded) {
    p_ += 3;
    skip_first_newline();
    const char* content = p_;
    const char* run = p_;
    for (;;) {
      skip_string_plain(kLiteralPlain, '\'');
      if (p_ >= end_) return fail(TomlFault::UnclosedMultilineLiteralString, p_);
      char c = *p_;
      if (c == '\'') {
        const char* quotes = p_;
        std::size_t n;
        bool closed;
        if (!quote_run('\'', n, closed)) return false;
        if (closed) {
          if (decoded) {
            out.append(run, quotes + n);
          } else {
            text = std::string_view(content, static_cast<std::size_t>(quotes + n - content));
          }
          return true;
        }
        continue;
      }
      if (c == '\n') {
        ++p_;
        continue;
      }
      if (c == '\r') {
        if (p_ + 1 >= end_ || p_[1] != '\n') return fail(TomlFault::ControlInString, p_);
        if (!decoded) {
          decoded = true;
          out.append(content, p_);
        } else {
          out.append(run, p_);
        }
        out += '\n';
        p_ += 2;
        run = p_;
        continue;
      }
      if (byte(c) >= 0x80) {
        if (!utf8_char()) return false;
        continue;
      }
      return fail(TomlFault::ControlInString, p_);
    }
  }

  // ---- numbers and date-times ----

  // A run of digits with single underscores between them. Calls `digit` per digit;
  // stops before the first byte that is neither. Sets `underscores` when it took one.
  template <class OnDigit>
  bool digits(bool (*is_valid)(char), OnDigit on_digit, bool& underscores) {
    for (;;) {
      on_digit(*p_);
      ++p_;
      if (p_ >= end_) return true;
      if (*p_ == '_') {
        if (p_ + 1 >= end_ || !is_valid(p_[1])) return fail(TomlFault::MisplacedUnderscore, p_);
        underscores = true;
        ++p_;
        continue;
      }
      if (!is_valid(*p_)) return true;
    }
  }

  bool number_or_datetime(Value& out) {
    const char* start = p_;
    std::ptrdiff_t left = end_ - p_;
    if ((left >= 5 && is_digit(p_[0]) && is_digit(p_[1]) && is_digit(p_[2]) && is_digit(p_[3]) &&
         p_[4] == '-') ||
        (left >= 3 && is_digit(p_[0]) && is_digit(p_[1]) && p_[2] == ':')) {
      return datetime(out);
    }

    bool negative = false;
    if (*p_ == '+' || *p_ == '-') {
      negative = *p_ == '-';
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) return fail(TomlFault::RedundantSign, p_);
    }
    if (p_ < end_ && (*p_ == 'i' || *p_ == 'n')) {
      bool inf = *p_ == 'i';
      if (end_ - p_ >= 3 && std::memcmp(p_, inf ? "inf" : "nan", 3) == 0 &&
          (end_ - p_ == 3 || !kTokenChar[byte(p_[3])])) {
        p_ += 3;
        double v = inf ? HUGE_VAL : std::nan("");
        out = Value::from_float(negative ? -v : v);
        return true;
      }
      TomlFault fault = p_ == start ? TomlFault::InvalidValue : TomlFault::InvalidNumber;
      return fail(fault, start, token_length(start));
    }
    if (p_ >= end_ || !is_digit(*p_)) return fail(TomlFault::InvalidNumber, start, token_length(start));

    if (*p_ == '0' && p_ + 1 < end_ && (p_[1] == 'x' || p_[1] == 'o' || p_[1] == 'b')) {
      if (p_ != start) return fail(TomlFault::SignedRadix, start, token_length(start));
      return radix_integer(out);
    }

    // Decimal: the integer part, then an optional fraction and exponent.
    std::uint64_t magnitude = 0;
    bool overflow = false;
    bool underscores = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && (is_digit(*p_) || *p_ == '_')) {
        return fail(TomlFault::LeadingZero, start, token_length(start));
      }
    } else if (!digits(is_digit, [&](char c) {
                 std::uint64_t d = static_cast<std::uint64_t>(c - '0');
                 if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
                 magnitude = magnitude * 10 + d;
               }, underscores)) {
      return false;
    }

    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return fail(TomlFault::MissingFraction, p_);
      if (!digits(is_digit, [](char) {}, underscores)) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return fail(TomlFault::MissingExponent, p_);
      if (!digits(is_digit, [](char) {}, underscores)) return false;
    }
    if (p_ < end_ && kTokenChar[byte(*p_)]) return fail(TomlFault::InvalidNumber, start, token_length(start));

    if (!is_float) {
      constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
      if (overflow || magnitude > kMaxPositive + (negative ? 1 : 0)) {
        return fail(TomlFault::IntegerOutOfRange, start, static_cast<std::size_t>(p_ - start));
      }
      std::int64_t v = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
      out = Value::from_int(v);
      return true;
    }
    return float_value(out, start, underscores);
  }

  // Converts the float literal from `start` to p_ (already checked), correctly rounded.
  bool float_value(Value& out, const char* start, bool underscores) {
    const char* first = *start == '+' ? start + 1 : start;
    std::string_view literal(first, static_cast<std::size_t>(p_ - first));
    if (underscores) {
      number_buf_.clear();
      for (char c : literal) {
        if (c != '_') number_buf_ += c;
      }
      literal = number_buf_;
    }
    double v = 0;
    if (exact_decimal(literal, v)) {
      out = Value::from_float(v);
      return true;
    }
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(literal)) {
        return fail(TomlFault::FloatOutOfRange, start, static_cast<std::size_t>(p_ - start));
      }
      v = literal[0] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
      return fail(TomlFault::InvalidNumber, start, static_cast<std::size_t>(p_ - start));
    }
    out = Value::from_float(v);
    return true;
  }

  // A checked float literal without underscores whose digits, at most
  // nineteen, make a significand up to 2^53 and whose power of ten is within
  // 10^22 either way: both are exact doubles, so one correctly rounded multiply
  // or divide gives the correctly rounded value. False for every other literal,
  // which the general conversion reads.
  static bool exact_decimal(std::string_view literal, double& out) noexcept {
    const char* p = literal.data();
    const char* end = p + literal.size();
    const bool negative = *p == '-';
    if (negative) ++p;
    std::uint64_t significand = 0;
    int digits = 0, scale = 0;
    for (; p != end && is_digit(*p); ++p, ++digits) significand = significand * 10 + static_cast<unsigned>(*p - '0');
    if (p != end && *p == '.') {
      for (++p; p != end && is_digit(*p); ++p, ++digits, --scale) {
        significand = significand * 10 + static_cast<unsigned>(*p - '0');
      }
    }
    if (digits > 19 || significand > (std::uint64_t{1} << 53)) return false;
    if (p != end) {  // the exponent
      ++p;
      bool exponent_negative = false;
      if (*p == '+' || *p == '-') exponent_negative = *p++ == '-';
      int exponent = 0;
      for (; p != end; ++p) {
        if (exponent > 1000) return false;
        exponent = exponent * 10 + (*p - '0');
      }
      scale += exponent_negative ? -exponent : exponent;
    }
    if (scale < -22 || scale > 22) return false;
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double value = static_cast<double>(significand);
    value = scale < 0 ? value / kPow10[-scale] : value * kPow10[scale];
    out = negative ? -value : value;
    return true;
  }

  // Whether an out-of-range float literal (digits, optional fraction and exponent,
  // no underscores) is too large rather than too small: the power of ten of its
  // first significant digit decides.
  static bool overflows(std::string_view literal) {
    std::size_t i = literal[0] == '-' ? 1 : 0;
    long long lead = 0;  // power of ten of the first significant digit, before the exponent
    bool seen = false;
    long long int_digits = 0;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      if (!seen && literal[i] != '0') seen = true;
      if (seen) ++int_digits;
    }
    if (seen) {
      lead = int_digits - 1;
    } else if (i < literal.size() && literal[i] == '.') {
      long long zeros = 0;
      for (++i; i < literal.size() && literal[i] == '0'; ++i) ++zeros;
      lead = -(zeros + 1);
    }
    while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
    long long exponent = 0;
    if (i < literal.size()) {
      ++i;
      bool neg = false;
      if (literal[i] == '+' || literal[i] == '-') neg = literal[i++] == '-';
      for (; i < literal.size(); ++i) {
        if (exponent < 100000) exponent = exponent * 10 + (literal[i] - '0');
      }
      if (neg) exponent = -exponent;
    }
    return lead + exponent > 0;
  }

  static bool is_hex(char c) noexcept { return hex_value(c) >= 0; }
  static bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }
  static bool is_binary(char c) noexcept { return c == '0' || c == '1'; }

  bool radix_integer(Value& out) {
    const char* start = p_;
    char kind = p_[1];
    p_ += 2;
    bool (*valid)(char) = kind == 'x' ? is_hex : kind == 'o' ? is_octal : is_binary;
    unsigned shift = kind == 'x' ? 4 : kind == 'o' ? 3 : 1;
    TomlFault bad = kind == 'x' ? TomlFault::InvalidHexDigit
                    : kind == 'o' ? TomlFault::InvalidOctalDigit
                                  : TomlFault::InvalidBinaryDigit;
    if (p_ >= end_ || !valid(*p_)) return fail(bad, p_);
    std::uint64_t v = 0;
    bool overflow = false, underscores = false;
    if (!digits(valid, [&](char c) {
          if (v >> (63 - shift) != 0) overflow = true;
          v = (v << shift) | static_cast<std::uint64_t>(hex_value(c));
        }, underscores)) {
      return false;
    }
    if (p_ < end_ && kTokenChar[byte(*p_)]) return fail(bad, p_);
    if (overflow) return fail(TomlFault::IntegerOutOfRange, start, static_cast<std::size_t>(p_ - start));
    out = Value::from_int(static_cast<std::int64_t>(v));
    return true;
  }

  bool datetime(Value& out) {
    const char* start = p_;
    DatetimeParts parts;
    DatetimeFault fault;
    std::size_t n = scan_datetime(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), parts, fault);
    if (n == 0) {
      fail(TomlFault::InvalidDatetime, start + fault.offset, fault.length);
      description_ = std::string("invalid ") + fault.part() + ", expected " + fault.expected();
      return false;
    }
    p_ += n;
    if (p_ < end_ && kTokenChar[byte(*p_)]) {
      return fail(TomlFault::InvalidDatetime, start, token_length(start));
    }
    char canonical[kMaxCanonicalDatetime];
    const char* canonical_end = write_canonical(canonical, parts);
    out = Value::datetime(std::string_view(canonical, static_cast<std::size_t>(canonical_end - canonical)));
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;

  Object* root_ = nullptr;
  Object* current_ = nullptr;  // the table that key/value lines go to
  std::size_t current_depth_ = 1;
  std::uint32_t scope_ = 0;  // the current section
  std::uint32_t next_scope_ = 1;
  TableRegistry tables_;

  std::vector<KeyPart> key_;
  // The parts of the last header and the tables they led to. An array of
  // tables only gains elements from its own [[header]], which replaces this
  // path, so a kept element is always the array's last.
  struct HeaderPart {
    std::string_view text;
    Object* table;
    std::size_t depth;
  };
  std::vector<HeaderPart> header_path_;
  std::vector<Value> element_stack_;  // elements of the arrays being read
  std::vector<Level> levels_;         // the arrays and inline tables being read, outermost first
  std::string decoded_keys_;       // decoded quoted keys of the current key
  std::string scratch_;     // decoded string values and date-time texts
  std::string number_buf_;  // float literals without their underscores

  TomlFault fault_ = TomlFault::UnexpectedContent;
  const char* fail_at_ = nullptr;
  std::size_t fail_len_ = 1;
  std::string description_;  // set when the fault's fixed text is not enough

  // Where keys stand, when asked: offsets from begin_, turned into spots at the end.
  struct NotedKey {
    const Object* table;
    std::size_t index;
    std::size_t offset;
  };
  KeySpots* spots_;
  std::vector<NotedKey> noted_;
};

// The part of a source line an error shows: at most kFrameWidth bytes around
// the fault, cut at character boundaries, with "..." where the line goes on.
constexpr std::size_t kFrameWidth = 120;
constexpr std::size_t kFrameBefore = 60;
constexpr std::string_view kCutMark = "...";

struct Frame {
  std::string line;           // as shown, every control character escaped
  std::size_t marker_column;  // characters of `line` before the first ^
  std::size_t marker_width;   // ^ marks
};

// `line` framed around the fault at byte `pos`, `span` bytes long (at least 1).
Frame frame_line(std::string_view line, std::size_t pos, std::size_t span) {
  std::size_t start = 0;
  std::size_t end = line.size();
  if (line.size() > kFrameWidth) {
    start = pos > kFrameBefore ? pos - kFrameBefore : 0;
    end = std::min(line.size(), start + kFrameWidth);
    auto continuation = [&](std::size_t i) { return i < line.size() && (byte(line[i]) & 0xC0) == 0x80; };
    while (start > 0 && continuation(start)) --start;
    while (end < line.size() && continuation(end)) ++end;
  }
  Frame f;
  if (start > 0) f.line += kCutMark;
  append_visible(f.line, line.substr(start, pos - start));
  f.marker_column = char_count(f.line);
  // The span, to the end of the character it stops in.
  std::size_t span_end = std::min(end, pos + span);
  std::size_t marked_end = span_end;
  while (marked_end < end && (byte(line[marked_end]) & 0xC0) == 0x80) ++marked_end;
  std::string_view marked = line.substr(pos, marked_end - pos);
  append_visible(f.line, marked);
  // One ^ per byte of the span, plus the characters its escapes add.
  std::size_t shown = char_count(f.line) - f.marker_column;
  f.marker_width = std::max<std::size_t>(1, (span_end - pos) + shown - char_count(marked));
  append_visible(f.line, line.substr(marked_end, end - marked_end));
  if (end < line.size()) f.line += kCutMark;
  return f;
}

TomlSyntaxError Reader::error() const {
  std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
  std::size_t pos = static_cast<std::size_t>(fail_at_ - begin_);
  std::size_t line_start = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(text.data(), text.data() + line_start, '\n'));
  std::size_t column = 1;
  for (std::size_t i = line_start; i < pos; ++i) column += (byte(text[i]) & 0xC0) != 0x80;
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) {
    line_end = text.size();
  } else if (line_end > line_start && text[line_end - 1] == '\r') {
    --line_end;
  }
  std::size_t available = line_end > pos ? line_end - pos : 0;
  std::size_t marker = std::max<std::size_t>(1, std::min(fail_len_, available));

  std::string_view source = text.substr(line_start, line_end - line_start);
  Frame frame = frame_line(source, std::min(pos - line_start, source.size()), marker);

  TomlSyntaxError e;
  e.fault = fault_;
  e.line = line;
  e.column = column;
  e.marker_column = frame.marker_column;
  e.marker_width = frame.marker_width;
  e.source_line = std::move(frame.line);
  e.description = description_.empty() ? toml_fault_text(fault_) : description_;
  return e;
}

// ---- writer --------------------------------------------------------------------

// Writer helpers on the shared output buffer: checked appends, as the writer
// makes many small ones of unknown total size.
inline void put_range(OutBuffer& out, const char* begin, const char* end) {
  out.append(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

inline void put_fill(OutBuffer& out, std::size_t n, char c) {
  out.room(n);
  std::memset(out.cursor(), c, n);
  out.advance(out.cursor() + n);
}

bool is_control(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Bytes the basic forms copy as they are: everything but controls, `"` and `\`.
constexpr auto kBasicVerbatim = byte_table([](int c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != 0x7F;
});

// The escapes of the basic forms. In the multi-line form a line feed stays a line
// break and a double quote is escaped only as the third of a run.
void put_basic_body(OutBuffer& out, std::string_view s, bool multiline) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  int quotes = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    unsigned char c = byte(*p);
    if (kBasicVerbatim[c]) {
      quotes = 0;
      continue;
    }
    put_range(out, run, p);
    run = p + 1;
    if (c == '"' && multiline && quotes < 2) {
      ++quotes;
      out.append('"');
      continue;
    }
    quotes = 0;
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n':
        if (multiline) {
          out.append('\n');
        } else {
          out.append("\\n");
        }
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(std::string_view(esc, 6));
      }
    }
  }
  put_range(out, run, end);
}

void put_key(OutBuffer& out, std::string_view key) {
  std::size_t i = 0;
  while (i < key.size() && kBareKey[byte(key[i])]) ++i;
  if (i == key.size() && !key.empty()) {
    out.append(key);
    return;
  }
  bool control = false, special = false, squote = false;
  for (char ch : key) {
    unsigned char c = byte(ch);
    control = control || (c < 0x20 && c != '\t') || c == 0x7F;
    special = special || c == '\\' || c == '"';
    squote = squote || c == '\'';
  }
  if (!control && special && !squote) {
    out.append('\'');
    out.append(key);
    out.append('\'');
  } else {
    out.append('"');
    put_basic_body(out, key, false);
    out.append('"');
  }
}

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at p is copied as it is into a basic
// string: anything but a control, DEL, `"` and `\`.
inline unsigned verbatim_bytes16(const void* p) noexcept {
  const __m128i x = _mm_loadu_si128(static_cast<const __m128i*>(p));
  const __m128i control = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-1)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                       _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)), control));
  return ~static_cast<unsigned>(_mm_movemask_epi8(special)) & 0xFFFF;
}
#endif

// A key (`bare`) or string whose text sits in a node's sixteen bytes, which
// may all be read: when all its bytes can be written as they are, the sixteen
// bytes are stored at once (between quotes for a string) and the cursor set
// after the text. False when the text needs the general path.
inline bool put_inline_text(OutBuffer& out, std::string_view text, bool bare) noexcept {
#if defined(__SSE2__)
  const std::size_t n = text.size();
  const unsigned want = (1u << n) - 1;
  const unsigned have = bare ? bare_key_bytes16(text.data()) : verbatim_bytes16(text.data());
  if (n == 0 || (have & want) != want) return false;
  out.room(18);
  char* p = out.cursor();
  const std::size_t quote = bare ? 0 : 1;
  p[0] = '"';
  std::memcpy(p + quote, text.data(), 16);
  p[quote + n] = '"';
  out.advance(p + n + 2 * quote);
  return true;
#else
  (void)out, (void)text, (void)bare;
  return false;
#endif
}

void put_key(OutBuffer& out, const Str& key) {
  if (!(key.is_inline() && put_inline_text(out, key.view(), true))) put_key(out, key.view());
}

void put_string(OutBuffer& out, std::string_view s) {
  // Fast paths: nothing but verbatim bytes is copied between quotes as it is;
  // with tabs too, it still goes into a basic string.
  std::size_t i = 0;
#if defined(__SSE2__)
  while (s.size() - i >= 16) {
    auto other = ~verbatim_bytes16(s.data() + i) & 0xFFFFu;
    if (other != 0) {
      i += static_cast<std::size_t>(std::countr_zero(other));
      break;
    }
    i += 16;
  }
#endif
  while (i < s.size() && kBasicVerbatim[byte(s[i])]) ++i;
  if (i == s.size()) {
    out.room(s.size() + 2);
    out.put('"');
    out.put(s);
    out.put('"');
    return;
  }
  while (i < s.size() && (kBasicVerbatim[byte(s[i])] || s[i] == '\t')) ++i;
  if (i == s.size()) {
    out.append('"');
    put_basic_body(out, s, false);
    out.append('"');
    return;
  }
  bool control = false, backslash = false, newline = false, dquote = false, squote = false;
  int run_s = 0, run_d = 0, max_s = 0, max_d = 0;
  for (char ch : s) {
    unsigned char c = byte(ch);
    if (c == '\'') {
      squote = true;
      max_s = std::max(max_s, ++run_s);
      run_d = 0;
      continue;
    }
    if (c == '"') {
      dquote = true;
      max_d = std::max(max_d, ++run_d);
      run_s = 0;
      continue;
    }
    run_s = run_d = 0;
    if (c == '\n') {
      newline = true;
    } else if (c == '\\') {
      backslash = true;
    } else if (is_control(c)) {
      control = true;
    }
  }
  if (!control && !backslash && !newline && !dquote) {
    out.append('"');
    put_basic_body(out, s, false);
    out.append('"');
  } else if (!control && !newline && !squote) {
    out.append('\'');
    out.append(s);
    out.append('\'');
  } else if (!control && !backslash && max_d < 3) {
    out.append(newline ? "\"\"\"\n" : "\"\"\"");
    put_basic_body(out, s, true);
    out.append("\"\"\"");
  } else if (!control && max_s < 3) {
    out.append(newline ? "'''\n" : "'''");
    out.append(s);
    out.append("'''");
  } else if (newline) {
    out.append("\"\"\"\n");
    put_basic_body(out, s, true);
    out.append("\"\"\"");
  } else {
    out.append('"');
    put_basic_body(out, s, false);
    out.append('"');
  }
}

// Plain decimal, never an exponent: 1e300 is a 1, three hundred zeros and ".0".
void put_float(OutBuffer& out, double v) {
  if (std::isnan(v)) return out.append("nan");
  if (std::isinf(v)) return out.append(v > 0 ? "inf" : "-inf");
  if (v == 0) return out.append(std::signbit(v) ? "-0.0" : "0.0");
  if (v < 0) out.append('-');
  FloatDigits d = float_digits(std::fabs(v));
  std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (d.exponent >= 0) {
    std::size_t int_len = static_cast<std::size_t>(d.exponent) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      put_fill(out, int_len - digits.size(), '0');
      out.append(".0");
    } else {
      // Spans built directly, as in the JSON writer: substr's range check
      // weighs on how the writer inlines.
      out.append(std::string_view(digits.data(), int_len));
      out.append('.');
      out.append(std::string_view(digits.data() + int_len, digits.size() - int_len));
    }
  } else {
    out.append("0.");
    put_fill(out, static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(digits);
  }
}

bool is_array_of_tables(const Value& v) noexcept {
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const Value& item : v.as_array()) {
    if (!item.is_object()) return false;
  }
  return true;
}

// A sub-table or an array of tables: written as sections of their own.
inline bool is_section(const Value& v) noexcept { return v.is_object() || is_array_of_tables(v); }

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // False when the document holds something without a TOML form (null, an
  // integer above the signed range, a date-time that does not parse): the
  // writer stops there, leaving an unfinished text.
  bool document(const Value& doc) {
    if (doc.is_object()) {
      tables(doc.as_object());
    } else {
      assert(!"write_toml: the top level is not a table");
    }
    out_.finish();
    return !unfit_;
  }

 private:
  // The top-level table's section, then every sub-table and table of an array
  // of tables in entry order, depth first, each one level further down the
  // path. The tables being walked are kept on a stack, not by recursion:
  // documents may nest kMaxNesting deep.
  void tables(const Object& top) {
    struct Walk {
      const Object* table;
      std::size_t next;  // the entry whose sections come next
      std::size_t item;  // the table of that entry's array of tables that comes next
      std::size_t depth;
    };
    if (!section(top, false, 1) || unfit_) return;
    std::vector<Walk> walks;
    walks.push_back({&top, 0, 0, 1});
    while (!walks.empty()) {
      Walk& w = walks.back();
      const Object::Entries& entries = w.table->entries();
      if (w.item == 0) {
        while (w.next < entries.size() && !is_section(entries[w.next].value)) ++w.next;
        if (w.next == entries.size()) {
          walks.pop_back();
          continue;
        }
      }
      const Entry& e = entries[w.next];
      const Object* table;
      bool array_element = e.value.is_array();
      std::size_t depth;
      if (!array_element) {
        table = &e.value.as_object();
        depth = w.depth + 1;
        ++w.next;
      } else {
        const Array& items = e.value.as_array();
        table = &items[w.item].as_object();
        depth = w.depth + 2;
        if (++w.item == items.size()) {
          w.item = 0;
          ++w.next;
        }
      }
      path_.resize(walks.size() - 1);
      path_.push_back(&e.key);
      const bool children = section(*table, array_element, depth);
      if (unfit_) return;
      if (children) walks.push_back({table, 0, 0, depth});
    }
  }

  // A table's own section, when it must be written: its header and its keys
  // other than sub-tables and arrays of tables. True when it has those.
  bool section(const Object& obj, bool array_element, std::size_t depth) {
    if (depth > kMaxNesting) {
      assert(!"write_toml: document nested deeper than kMaxNesting");
      return false;
    }
    const bool root = path_.empty();
    bool has_body = false, has_children = false;
    for (const Entry& e : obj) {
      if (is_section(e.value)) {
        has_children = true;
      } else {
        has_body = true;
      }
      if (has_body && has_children) break;
    }
    bool keep = root ? has_body : (array_element || has_body || !has_children);
    if (keep) {
      if (wrote_section_) out_.append('\n');
      wrote_section_ = true;
      if (!root) header(array_element);
      if (has_body) {
        for (const Entry& e : obj) {
          if (is_section(e.value)) continue;
          put_key(out_, e.key);
          out_.append(" = ");
          inline_value(e.value, depth + 1);
          if (unfit_) return false;
          out_.append('\n');
        }
      }
    }
    return has_children;
  }

  void header(bool array_element) {
    out_.append(array_element ? "[[" : "[");
    bool first = true;
    for (const Str* key : path_) {
      if (!first) out_.append('.');
      first = false;
      put_key(out_, *key);
    }
    out_.append(array_element ? "]]\n" : "]\n");
  }

  // A value in inline form, its arrays and inline tables at `depth`. The
  // containers it is inside of are kept on a stack, not by recursion.
  void inline_value(const Value& v, std::size_t depth) {
    if (!v.is_array() && !v.is_object()) {
      inline_scalar(v);
      return;
    }
    if (depth > kMaxNesting) {
      too_deep(v);
      return;
    }
    const std::size_t floor = open_.size();
    Open cur = entered(v);
    for (;;) {
      if (cur.next == cur.size) {
        if (cur.object) {
          out_.append(cur.size == 0 ? "}" : " }");
        } else {
          if (cur.multiline) out_.append('\n');
          out_.append(']');
        }
        if (open_.size() == floor) return;
        cur = open_.back();
        open_.pop_back();
        if (cur.multiline) out_.append(',');
        continue;
      }
      const std::size_t i = cur.next++;
      const Value* member;
      if (cur.object) {
        const Entry& e = static_cast<const Entry*>(cur.items)[i];
        out_.append(i == 0 ? " " : ", ");
        put_key(out_, e.key);
        out_.append(" = ");
        member = &e.value;
      } else {
        if (cur.multiline) {
          out_.append("\n    ");
        } else if (i != 0) {
          out_.append(", ");
        }
        member = &static_cast<const Value*>(cur.items)[i];
      }
      if (member->is_array() || member->is_object()) {
        if (depth + 1 + (open_.size() - floor) <= kMaxNesting) {
          open_.push_back(cur);
          cur = entered(*member);
          continue;
        }
        too_deep(*member);
      } else {
        inline_scalar(*member);
        if (unfit_) return;
      }
      if (cur.multiline) out_.append(',');
    }
  }

  // An array or inline table being written: its members and the next one.
  struct Open {
    const void* items;  // Value[] of an array, Entry[] of a table
    std::size_t size;
    std::size_t next;
    bool object;
    bool multiline;  // an array of two or more elements, one a line, when pretty
  };
  // Writes the opening bracket of an array or inline table.
  Open entered(const Value& v) {
    if (v.is_object()) {
      out_.append('{');
      const Object::Entries& entries = v.as_object().entries();
      return Open{entries.data(), entries.size(), 0, true, false};
    }
    out_.append('[');
    const Array& items = v.as_array();
    return Open{items.data(), items.size(), 0, false, pretty_ && items.size() >= 2};
  }
  void too_deep(const Value& v) {
    assert(!"write_toml: document nested deeper than kMaxNesting");
    out_.append(v.is_array() ? "[]" : "{}");
  }

  void inline_scalar(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: unfit_ = true; return;
      case Kind::Bool: out_.append(v.as_bool() ? std::string_view("true") : std::string_view("false")); return;
      case Kind::Number: {
        Number n = v.as_number();
        out_.room(24);
        char* p = out_.cursor();
        switch (n.repr) {
          case Number::Repr::Int: out_.advance(std::to_chars(p, p + 24, n.i).ptr); return;
          case Number::Repr::UInt: unfit_ = true; return;
          case Number::Repr::Float: put_float(out_, n.f); return;
        }
        return;
      }
      case Kind::String:
        if (!(v.text_is_inline() && put_inline_text(out_, v.as_text(), false))) {
          put_string(out_, v.as_text());
        }
        return;
      case Kind::Datetime: {
        std::string_view text = v.as_text();
        DatetimeParts parts;
        DatetimeFault fault;
        if (!text.empty() && scan_datetime(text, parts, fault) == text.size()) {
          out_.room(kMaxCanonicalDatetime);
          out_.advance(write_canonical(out_.cursor(), parts));
        } else {
          unfit_ = true;
        }
        return;
      }
      case Kind::Array:
      case Kind::Object: return;  // written by inline_value
    }
  }

  OutBuffer out_;
  bool pretty_;
  bool unfit_ = false;
  bool wrote_section_ = false;
  std::vector<const Str*> path_;  // keys from the top level to the current table
  std::vector<Open> open_;        // the arrays and inline tables the one being written is inside of
};

}  // namespace

std::string toml_fault_text(TomlFault fault) {
  const FaultText& t = kFaultTexts[static_cast<std::size_t>(fault)];
  std::string text = t.description;
  if (t.expected != nullptr) {
    text += ", expected ";
    text += t.expected;
  }
  return text;
}

std::string TomlSyntaxError::message() const {
  std::string line_no = std::to_string(line);
  std::string gutter(line_no.size() + 1, ' ');
  gutter += '|';
  std::string out;
  out.reserve(96 + source_line.size() + description.size() + marker_column + marker_width);
  out += "TOML parse error at line ";
  out += line_no;
  out += ", column ";
  out += std::to_string(column);
  out += '\n';
  out += gutter;
  out += '\n';
  out += line_no;
  out += " | ";
  out += source_line;
  out += '\n';
  out += gutter;
  out.append(marker_column + 1, ' ');
  out.append(std::max<std::size_t>(marker_width, 1), '^');
  out += '\n';
  out += description;
  out += '\n';
  return out;
}

std::expected<Value, TomlSyntaxError> read_toml(std::string_view text) { return read_toml(text, nullptr); }

std::expected<Value, TomlSyntaxError> read_toml(std::string_view text, KeySpots* spots) {
  return Reader(text, spots).run();
}

bool write_toml_checked(std::string& out, const Value& doc, bool pretty) {
  return Writer(out, pretty).document(doc);
}

void write_toml(std::string& out, const Value& doc, bool pretty) {
  [[maybe_unused]] bool fit = write_toml_checked(out, doc, pretty);
  assert(fit && "write_toml: the document did not pass the TOML output check");
}

std::string write_toml(const Value& doc, bool pretty) {
  std::string out;
  out.reserve(256);
  write_toml(out, doc, pretty);
  return out;
}

}  // namespace velm
