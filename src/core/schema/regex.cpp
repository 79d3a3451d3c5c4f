/*
 * Compiles a regular expression into a program that says whether it occurs anywhere in a text.
 * Parser reads the pattern in one pass with a stack of open groups. It builds a flat vector of
 * Nodes linked by index, deduplicated CharSets, and one LookInfo for each lookaround. Each node
 * carries its compiled instruction count, so an oversized pattern is refused before any code is
 * written. compile_body turns a tree into Set, Assert, Look, Split, Jump and Match instructions,
 * for the main pattern and for each lookaround. Regex::compile keeps a plain substring for
 * fixed-character patterns and prepares a DFA otherwise; search tries the substring, then the DFA,
 * then the NFA.
 */
#include "core/schema/regex.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/schema/regex_program.hpp"
#include "core/schema/unicode_tables.hpp"
#include "core/utf8.hpp"

namespace velm::schema {

using regex_detail::CharSet;
using regex_detail::Inst;
using regex_detail::Op;

namespace {

using unicode::CodeRange;

constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
// Marks an unbounded maximum. Counts read from braces stop one below it, so no written number is
// taken as unbounded.
constexpr std::uint32_t kInfinite = std::numeric_limits<std::uint32_t>::max();
// Instructions of one program once counted repetitions are written out: what
// keeps `(a{1000}){1000}` from taking memory and time per character.
constexpr std::size_t kMaxInstructions = 50000;
// Each lookaround costs one pass over the text and one bit per code point.
constexpr std::size_t kMaxLookarounds = 32;
// The largest count written in braces.
constexpr std::uint32_t kMaxCount = 10000;

// Error messages name the byte offset in the pattern where the problem starts.
std::string at_byte(std::string what, std::size_t offset) {
  return what + " at byte " + std::to_string(offset);
}

// A piece of the pattern quoted in an error: its first 40 bytes at most, cut
// between code points.
std::string excerpt(std::string_view text) {
  if (text.size() <= 40) return std::string(text);
  std::size_t cut = 40;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// ---- sets of code points ----

std::vector<CodeRange> normalized(std::vector<CodeRange> ranges) {
  // Sorts by first and merges ranges that overlap or touch, leaving them sorted and disjoint as
  // in_ranges and complement need. Example: {5,9},{1,4},{20,20} become {1,9},{20,20}.
  std::sort(ranges.begin(), ranges.end(),
            [](const CodeRange& a, const CodeRange& b) { return a.first < b.first; });
  std::vector<CodeRange> out;
  for (const CodeRange& r : ranges) {
    if (!out.empty() && r.first <= out.back().last + 1) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Needs sorted, disjoint input and returns the code points from 0 to U+10FFFF that the input
// leaves out. Example: {'0','9'} becomes {0,0x2F},{0x3A,0x10FFFF}; empty input gives the whole
// range.
std::vector<CodeRange> complement(const std::vector<CodeRange>& ranges) {
  std::vector<CodeRange> out;
  std::uint32_t next = 0;
  for (const CodeRange& r : ranges) {
    if (r.first > next) out.push_back({next, r.first - 1});
    next = r.last + 1;
  }
  if (next <= kMaxCodePoint) out.push_back({next, kMaxCodePoint});
  return out;
}

// These tables are built once and are already sorted and disjoint, so complement can take them
// without normalizing.
const std::vector<CodeRange>& digit_ranges() {
  static const std::vector<CodeRange> r{{'0', '9'}};
  return r;
}
const std::vector<CodeRange>& word_ranges() {
  static const std::vector<CodeRange> r{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  return r;
}
// WhiteSpace and LineTerminator as the language defines them.
const std::vector<CodeRange>& space_ranges() {
  static const std::vector<CodeRange> r{{0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},
                                        {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
                                        {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
                                        {0xFEFF, 0xFEFF}};
  return r;
}
const std::vector<CodeRange>& line_terminator_ranges() {
  static const std::vector<CodeRange> r{{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}};
  return r;
}

// ---- \p{...} ----

struct CategoryAlias {
  const char* name;
  const char* categories;  // two-letter categories joined by commas, or one letter for a group
};

// General_Category values with their long names and the other aliases the
// language accepts.
constexpr CategoryAlias kCategoryAliases[] = {
    {"L", "L"},   {"Letter", "L"},
    {"LC", "Lu,Ll,Lt"}, {"Cased_Letter", "Lu,Ll,Lt"},
    {"Lu", "Lu"}, {"Uppercase_Letter", "Lu"},
    {"Ll", "Ll"}, {"Lowercase_Letter", "Ll"},
    {"Lt", "Lt"}, {"Titlecase_Letter", "Lt"},
    {"Lm", "Lm"}, {"Modifier_Letter", "Lm"},
    {"Lo", "Lo"}, {"Other_Letter", "Lo"},
    {"M", "M"},   {"Mark", "M"}, {"Combining_Mark", "M"},
    {"Mn", "Mn"}, {"Nonspacing_Mark", "Mn"},
    {"Mc", "Mc"}, {"Spacing_Mark", "Mc"},
    {"Me", "Me"}, {"Enclosing_Mark", "Me"},
    {"N", "N"},   {"Number", "N"},
    {"Nd", "Nd"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"},
    {"Nl", "Nl"}, {"Letter_Number", "Nl"},
    {"No", "No"}, {"Other_Number", "No"},
    {"P", "P"},   {"Punctuation", "P"}, {"punct", "P"},
    {"Pc", "Pc"}, {"Connector_Punctuation", "Pc"},
    {"Pd", "Pd"}, {"Dash_Punctuation", "Pd"},
    {"Ps", "Ps"}, {"Open_Punctuation", "Ps"},
    {"Pe", "Pe"}, {"Close_Punctuation", "Pe"},
    {"Pi", "Pi"}, {"Initial_Punctuation", "Pi"},
    {"Pf", "Pf"}, {"Final_Punctuation", "Pf"},
    {"Po", "Po"}, {"Other_Punctuation", "Po"},
    {"S", "S"},   {"Symbol", "S"},
    {"Sm", "Sm"}, {"Math_Symbol", "Sm"},
    {"Sc", "Sc"}, {"Currency_Symbol", "Sc"},
    {"Sk", "Sk"}, {"Modifier_Symbol", "Sk"},
    {"So", "So"}, {"Other_Symbol", "So"},
    {"Z", "Z"},   {"Separator", "Z"},
    {"Zs", "Zs"}, {"Space_Separator", "Zs"},
    {"Zl", "Zl"}, {"Line_Separator", "Zl"},
    {"Zp", "Zp"}, {"Paragraph_Separator", "Zp"},
    {"C", "C"},   {"Other", "C"},
    {"Cc", "Cc"}, {"Control", "Cc"}, {"cntrl", "Cc"},
    {"Cf", "Cf"}, {"Format", "Cf"},
    {"Cs", "Cs"}, {"Surrogate", "Cs"},
    {"Co", "Co"}, {"Private_Use", "Co"},
    {"Cn", "Cn"}, {"Unassigned", "Cn"},
};

// Appends the ranges of every table whose name equals `name`, or, for a one-letter name, starts
// with it, so "L" gathers every letter category. The result is unsorted, and callers normalize it.
void add_category(std::string_view name, std::vector<CodeRange>& out) {
  for (std::size_t i = 0; i < unicode::kCategoryCount; ++i) {
    const unicode::CategoryTable& t = unicode::kCategories[i];
    std::string_view tn = t.name;
    if (name.size() == 1 ? tn[0] == name[0] : tn == name) out.insert(out.end(), t.ranges, t.ranges + t.count);
  }
}

// The ranges of a property value such as `L`, `Letter`, `gc=Lu` or `ASCII`;
// false when the name is not one this matcher knows.
bool property_ranges(std::string_view name, std::vector<CodeRange>& out) {
  std::string_view value = name;
  bool general_only = false;
  // Only General_Category or gc may stand before '='. After it, only the category aliases are
  // accepted, not Any, ASCII or Assigned.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    std::string_view key = name.substr(0, eq);
    if (key != "General_Category" && key != "gc") return false;
    value = name.substr(eq + 1);
    general_only = true;
  }
  for (const CategoryAlias& a : kCategoryAliases) {
    if (value != a.name) continue;
    std::string_view list = a.categories;
    // A comma list such as "Lu,Ll,Lt" adds each category in turn.
    while (!list.empty()) {
      auto comma = list.find(',');
      add_category(list.substr(0, comma), out);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return true;
  }
  if (general_only) return false;
  if (value == "Any") {
    out.push_back({0, kMaxCodePoint});
  } else if (value == "ASCII") {
    out.push_back({0, 0x7F});
  } else if (value == "Assigned") {
    // Assigned is everything outside Cn, taken as the complement of Cn's normalized ranges.
    std::vector<CodeRange> unassigned;
    add_category("Cn", unassigned);
    auto assigned = complement(normalized(std::move(unassigned)));
    out.insert(out.end(), assigned.begin(), assigned.end());
  } else {
    return false;
  }
  return true;
}

// Binary search over sorted, disjoint ranges. The only range that can hold cp is the one just
// before the first range that starts above it.
bool in_ranges(const std::vector<CodeRange>& ranges, std::uint32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
  return it != ranges.begin() && cp <= (it - 1)->last;
}

// ASCII is answered directly. Other code points are looked up among the letters and Nl, merged
// into one table on the first call.
bool id_start(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_';
  static const std::vector<CodeRange> r = [] {
    std::vector<CodeRange> v;
    add_category("L", v);
    add_category("Nl", v);
    return normalized(std::move(v));
  }();
  return in_ranges(r, cp);
}

// Accepts what id_start accepts, plus ASCII digits, 0x200C, 0x200D and the Mn, Mc, Nd and Pc
// categories.
bool id_continue(std::uint32_t cp) {
  if (id_start(cp) || (cp >= '0' && cp <= '9') || cp == 0x200C || cp == 0x200D) return true;
  static const std::vector<CodeRange> r = [] {
    std::vector<CodeRange> v;
    for (const char* c : {"Mn", "Mc", "Nd", "Pc"}) add_category(c, v);
    return normalized(std::move(v));
  }();
  return in_ranges(r, cp);
}

// ---- the tree of a pattern ----

enum class NodeKind : std::uint8_t { Empty, Set, Assert, Look, Concat, Alt, Repeat };

// One node of a parsed pattern; kind decides which fields count. children index into the same
// nodes vector: Concat and Alt hold their parts, and Repeat holds one child repeated from min to
// max times.
struct Node {
  NodeKind kind = NodeKind::Empty;
  regex_detail::Assertion assertion = regex_detail::Assertion::Begin;
  std::uint32_t index = 0;  // Set: the set; Look: the lookaround
  std::uint32_t min = 0, max = 0;
  std::vector<std::uint32_t> children;
  std::size_t size = 0;  // instructions it compiles to, saturated past the cap
};

// Once either operand is past kMaxInstructions, the sum stays at kMaxInstructions + 1. Sizes
// therefore never overflow, and any oversized part keeps its whole node oversized.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > kMaxInstructions || b > kMaxInstructions ? kMaxInstructions + 1 : a + b;
}
// Zero on either side gives zero, as for a{0}. Otherwise the product is held at kMaxInstructions +
// 1 when it would pass it: 10000 * 6 gives 50001, since 10000 > 50001 / 6 = 8333.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a == 0 || b == 0) return 0;
  return a > (kMaxInstructions + 1) / b ? kMaxInstructions + 1 : a * b;
}

// One lookaround: its direction, whether it must fail, and the node of its body.
struct LookInfo {
  bool ahead = true;
  bool negated = false;
  std::uint32_t body = 0;  // node
};

// Reads the pattern once, left to right, keeping open groups on a vector of frames rather than on
// the call stack. Its results are the public vectors, which compile reads after parse. parse
// leaves pos_ at the end and adds to group_count_ without resetting it, so each Parser serves one
// parse call.
class Parser {
 public:
  // With `syntax_only`, what the language allows but this matcher cannot run
  // (backreferences, sizes past the caps) is accepted: the tree is then only
  // good for saying that the pattern is well formed.
  Parser(std::string_view pattern, bool syntax_only) : p_(pattern), syntax_only_(syntax_only) {}

  // Returns the index in nodes of the whole pattern's node, or an error naming a byte offset.
  std::expected<std::uint32_t, std::string> parse();

  std::vector<Node> nodes;
  std::vector<CharSet> sets;
  std::vector<LookInfo> looks;

 private:
  // Top is the pattern itself. Group covers capturing, named and (?: groups alike, and the other
  // four kinds are lookarounds.
  enum class FrameKind : std::uint8_t { Top, Group, LookAhead, NegLookAhead, LookBehind, NegLookBehind };
  struct Frame {
    FrameKind kind;
    std::size_t open;  // byte offset of its '('
    // alternatives holds the branches already closed by '|'; items holds the nodes of the branch
    // being read.
    std::vector<std::uint32_t> alternatives;
    std::vector<std::uint32_t> items;
    bool quantifiable = false;  // the last item may take a quantifier
  };

  std::string_view p_;
  bool syntax_only_;
  std::size_t pos_ = 0;
  std::size_t group_count_ = 0;  // capturing groups in the whole pattern
  std::size_t lookarounds_opened_ = 0;
  std::unordered_set<std::string_view> declared_names_;  // in the whole pattern, for \k<name>
  std::unordered_set<std::string> names_;  // of the groups read so far
  std::unordered_map<std::string, std::uint32_t> set_index_;  // a set's ranges as bytes, to its index

  // Where the run of characters that may make a group name (identifier
  // characters, escapes, anything not ASCII) starting at `from` ends: a name is
  // such a run followed by '>'. Runs stop at any other punctuation, so scanning
  // them all reads the pattern once.
  std::size_t name_end(std::size_t from) const {
    std::size_t i = from;
    while (i < p_.size()) {
      auto c = static_cast<unsigned char>(p_[i]);
      bool name_char = c >= 0x80 || c == '$' || c == '_' || c == '\\' || (c >= '0' && c <= '9') ||
                       (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '{' || c == '}';
      if (!name_char) break;
      ++i;
    }
    return i;
  }

  bool at_end() const { return pos_ >= p_.size(); }
  // Past the end, peek gives '\0', which matches none of the characters the parser tests for, so
  // looking ahead never reads outside the pattern.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : '\0'; }

  // Returns the new node's index. nodes may reallocate here, so a reference into nodes must not be
  // held across a call; callers copy what they need first.
  std::uint32_t add(Node n) {
    nodes.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  // A node for the set of `ranges`. Equal sets are stored once: a pattern that
  // repeats `\p{L}` or `.` keeps one copy of its ranges.
  std::uint32_t add_set(std::vector<CodeRange> ranges) {
    ranges = normalized(std::move(ranges));
    std::string key(ranges.size() * sizeof(CodeRange), '\0');
    if (!ranges.empty()) std::memcpy(key.data(), ranges.data(), key.size());
    auto [it, added] = set_index_.emplace(std::move(key), static_cast<std::uint32_t>(sets.size()));
    // The node points at the set's index whether the set was new or already stored.
    if (added) sets.push_back(CharSet(std::move(ranges)));
    Node n;
    n.kind = NodeKind::Set;
    n.index = it->second;
    n.size = 1;
    return add(std::move(n));
  }
  std::uint32_t concat(std::vector<std::uint32_t> items);
  std::uint32_t alternation(std::vector<std::uint32_t> alternatives);

  std::expected<std::uint32_t, std::string> code_point();
  std::expected<std::uint32_t, std::string> hex_digits(std::size_t count, std::size_t start);
  std::expected<std::uint32_t, std::string> unicode_escape(std::size_t start);
  std::expected<std::vector<CodeRange>, std::string> property(bool negated, std::size_t start);
  std::expected<std::string, std::string> group_name(std::size_t start);
  std::expected<bool, std::string> class_escape(std::size_t start, std::uint32_t& cp, std::vector<CodeRange>& set);
  std::expected<std::uint32_t, std::string> char_class();
  std::expected<bool, std::string> quantifier(Frame& frame);
  void count_groups();
};

// No items gives an Empty node of size 0, and one item is returned as is. A Concat therefore
// always has at least two children, and its size is the sum of theirs.
std::uint32_t Parser::concat(std::vector<std::uint32_t> items) {
  if (items.empty()) return add(Node{});
  if (items.size() == 1) return items[0];
  Node n;
  n.kind = NodeKind::Concat;
  for (std::uint32_t c : items) n.size = saturating_add(n.size, nodes[c].size);
  n.children = std::move(items);
  return add(std::move(n));
}

// Called with at least one branch. k branches compile to k - 1 splits and k - 1 jumps on top of
// their own code, so three branches add 4.
std::uint32_t Parser::alternation(std::vector<std::uint32_t> alternatives) {
  if (alternatives.size() == 1) return alternatives[0];
  Node n;
  n.kind = NodeKind::Alt;
  n.size = 2 * (alternatives.size() - 1);
  for (std::uint32_t c : alternatives) n.size = saturating_add(n.size, nodes[c].size);
  n.children = std::move(alternatives);
  return add(std::move(n));
}

// The number of capturing groups, which decides whether `\N` names one.
void Parser::count_groups() {
  // Skips the character after each backslash and everything inside brackets. '(' not followed by
  // '?' is a capturing group, and '(?<' not followed by '=' or '!' is a named one whose name is
  // recorded. This runs before parse so that \1 or \k<name> may refer to a group written later.
  bool in_class = false;
  for (std::size_t i = 0; i < p_.size(); ++i) {
    char c = p_[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      if (i + 1 >= p_.size() || p_[i + 1] != '?') {
        ++group_count_;
      } else if (i + 2 < p_.size() && p_[i + 2] == '<' && i + 3 < p_.size() && p_[i + 3] != '=' &&
                 p_[i + 3] != '!') {
        ++group_count_;
        std::size_t end = name_end(i + 3);
        if (end < p_.size() && p_[end] == '>') declared_names_.insert(p_.substr(i + 3, end - i - 3));
      }
    }
  }
}

// Decodes the UTF-8 character at pos_ and moves past it. Malformed UTF-8 is an error at its
// offset.
std::expected<std::uint32_t, std::string> Parser::code_point() {
  std::size_t n = utf8_sequence_length(p_.data() + pos_, p_.data() + p_.size());
  if (n == 0) return std::unexpected(at_byte("invalid UTF-8", pos_));
  auto u = reinterpret_cast<const unsigned char*>(p_.data() + pos_);
  std::uint32_t cp;
  switch (n) {
    case 1: cp = u[0]; break;
    case 2: cp = (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu); break;
    case 3: cp = (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu); break;
    default: cp = (u[0] & 0x07u) << 18 | (u[1] & 0x3Fu) << 12 | (u[2] & 0x3Fu) << 6 | (u[3] & 0x3Fu); break;
  }
  pos_ += n;
  return cp;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `count` hexadecimal digits. A missing digit is reported at the escape's backslash.
std::expected<std::uint32_t, std::string> Parser::hex_digits(std::size_t count, std::size_t start) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int h = hex_value(peek());
    if (h < 0) return std::unexpected(at_byte("invalid escape: expected a hexadecimal digit", start));
    v = v * 16 + static_cast<std::uint32_t>(h);
    ++pos_;
  }
  return v;
}

// After `\u`: four hexadecimal digits (a surrogate pair written as two escapes
// is one code point) or `{...}`.
std::expected<std::uint32_t, std::string> Parser::unicode_escape(std::size_t start) {
  if (peek() == '{') {
    ++pos_;
    std::uint32_t v = 0;
    std::size_t digits = 0;
    while (hex_value(peek()) >= 0) {
      v = v * 16 + static_cast<std::uint32_t>(hex_value(peek()));
      // Checked after every digit, so a long run of digits cannot overflow v. Leading zeros are
      // allowed.
      if (v > kMaxCodePoint) return std::unexpected(at_byte("code point above U+10FFFF", start));
      ++pos_;
      ++digits;
    }
    if (digits == 0 || peek() != '}') return std::unexpected(at_byte("invalid \\u{...} escape", start));
    ++pos_;
    return v;
  }
  auto v = hex_digits(4, start);
  if (!v) return v;
  if (*v >= 0xD800 && *v <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
    std::size_t save = pos_;
    pos_ += 2;
    std::uint32_t low = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(peek());
      if (h < 0) {
        ok = false;
        break;
      }
      low = low * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    if (ok && low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((*v - 0xD800) << 10) + (low - 0xDC00);
    pos_ = save;
  }
  return v;
}

// After `\p` or `\P`.
std::expected<std::vector<CodeRange>, std::string> Parser::property(bool negated, std::size_t start) {
  // The name is everything up to the first '}'. Negated ranges are normalized before
  // complementing; the others are left for add_set to normalize.
  if (peek() != '{') return std::unexpected(at_byte("expected '{' after \\p", start));
  std::size_t close = p_.find('}', pos_);
  if (close == std::string_view::npos) return std::unexpected(at_byte("unterminated \\p{...}", start));
  std::string_view name = p_.substr(pos_ + 1, close - pos_ - 1);
  std::vector<CodeRange> ranges;
  if (!property_ranges(name, ranges)) {
    return std::unexpected(at_byte("unknown or unsupported Unicode property \"" + excerpt(name) + "\"", start));
  }
  pos_ = close + 1;
  if (negated) return complement(normalized(std::move(ranges)));
  return ranges;
}

// After `(?<`: the name up to '>'.
std::expected<std::string, std::string> Parser::group_name(std::size_t start) {
  std::size_t name_start = pos_;
  bool first = true;
  while (!at_end() && peek() != '>') {
    std::uint32_t cp;
    if (peek() == '\\') {
      std::size_t esc = pos_;
      if (peek(1) != 'u') return std::unexpected(at_byte("invalid group name", esc));
      pos_ += 2;
      auto v = unicode_escape(esc);
      if (!v) return std::unexpected(v.error());
      cp = *v;
    } else {
      auto v = code_point();
      if (!v) return std::unexpected(v.error());
      cp = *v;
    }
    if (first ? !id_start(cp) : !id_continue(cp)) return std::unexpected(at_byte("invalid group name", start));
    first = false;
  }
  // An empty name, or one not closed by '>', is refused.
  if (at_end() || first) return std::unexpected(at_byte("invalid group name", start));
  std::string name(p_.substr(name_start, pos_ - name_start));
  ++pos_;
  return name;
}

// One escape, `\` already read at `start`. Sets `cp` and returns false for a
// single character; fills `set` and returns true for a class escape. Escapes
// that are not characters or classes (assertions, backreferences) are handled by
// the caller before this.
std::expected<bool, std::string> Parser::class_escape(std::size_t start, std::uint32_t& cp,
                                                      std::vector<CodeRange>& set) {
  if (at_end()) return std::unexpected(at_byte("'\\' at the end of the pattern", start));
  char c = peek();
  ++pos_;
  switch (c) {
    // Class escapes fill `set` and return true. Their complements come straight from the sorted
    // tables.
    case 'd': set = digit_ranges(); return true;
    case 'D': set = complement(digit_ranges()); return true;
    case 'w': set = word_ranges(); return true;
    case 'W': set = complement(word_ranges()); return true;
    case 's': set = space_ranges(); return true;
    case 'S': set = complement(space_ranges()); return true;
    case 'p':
    case 'P': {
      auto r = property(c == 'P', start);
      if (!r) return std::unexpected(r.error());
      set = std::move(*r);
      return true;
    }
    case 'f': cp = '\f'; return false;
    case 'n': cp = '\n'; return false;
    case 'r': cp = '\r'; return false;
    case 't': cp = '\t'; return false;
    case 'v': cp = '\v'; return false;
    case 'c': {
      char l = peek();
      if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) {
        return std::unexpected(at_byte("\\c must be followed by a letter", start));
      }
      ++pos_;
      // Control escape: the letter's code modulo 32, so both \cJ (74) and \cj (106) give 10.
      cp = static_cast<std::uint32_t>(l) % 32;
      return false;
    }
    case '0':
      // \0 followed by a digit would be an octal escape, which is refused.
      if (peek() >= '0' && peek() <= '9') return std::unexpected(at_byte("invalid octal escape", start));
      cp = 0;
      return false;
    case 'x': {
      auto v = hex_digits(2, start);
      if (!v) return std::unexpected(v.error());
      cp = *v;
      return false;
    }
    case 'u': {
      auto v = unicode_escape(start);
      if (!v) return std::unexpected(v.error());
      cp = *v;
      return false;
    }
    // Syntax characters and '/' escape to themselves. Any other character after '\' falls through
    // to an error.
    case '^': case '$': case '\\': case '.': case '*': case '+': case '?':
    case '(': case ')': case '[': case ']': case '{': case '}': case '|': case '/':
      cp = static_cast<unsigned char>(c);
      return false;
    default:
      break;
  }
  // Steps back to quote the whole offending character. At least one byte is quoted even when it is
  // not valid UTF-8.
  --pos_;
  std::size_t len = utf8_sequence_length(p_.data() + pos_, p_.data() + p_.size());
  return std::unexpected(at_byte("invalid escape \\" + std::string(p_.substr(pos_, std::max<std::size_t>(len, 1))), start));
}

// After '['.
std::expected<std::uint32_t, std::string> Parser::char_class() {
  // The caller already consumed '[', so it sits one byte back, and unterminated-class errors point
  // at it.
  std::size_t open = pos_ - 1;
  bool negated = false;
  if (peek() == '^') {
    negated = true;
    ++pos_;
  }
  std::vector<CodeRange> ranges;
  // One atom: a code point (returns false) or a class escape (true).
  auto atom = [&](std::uint32_t& cp, std::vector<CodeRange>& set) -> std::expected<bool, std::string> {
    if (peek() == '\\') {
      std::size_t start = pos_;
      ++pos_;
      // Inside a class, \b is backspace and \- is a hyphen. A digit from 1 to 9 would be a
      // backreference and is refused.
      if (peek() == 'b') {
        ++pos_;
        cp = 0x08;
        return false;
      }
      if (peek() == '-') {
        ++pos_;
        cp = '-';
        return false;
      }
      if (peek() >= '1' && peek() <= '9') return std::unexpected(at_byte("backreference inside a class", start));
      return class_escape(start, cp, set);
    }
    auto v = code_point();
    if (!v) return std::unexpected(v.error());
    cp = *v;
    return false;
  };
  for (;;) {
    if (at_end()) return std::unexpected(at_byte("unterminated character class", open));
    if (peek() == ']') {
      ++pos_;
      break;
    }
    std::size_t first_at = pos_;
    std::uint32_t lo = 0;
    std::vector<CodeRange> lo_set;
    auto a = atom(lo, lo_set);
    if (!a) return std::unexpected(a.error());
    // '-' starts a range only when another atom follows it, so [a-] and [-a] each hold a plain
    // hyphen.
    if (peek() == '-' && peek(1) != ']' && pos_ + 1 < p_.size()) {
      ++pos_;
      std::uint32_t hi = 0;
      std::vector<CodeRange> hi_set;
      auto b = atom(hi, hi_set);
      if (!b) return std::unexpected(b.error());
      // A class escape cannot bound a range: [\d-z] is an error, not a set of digits, '-' and 'z'.
      if (*a || *b) return std::unexpected(at_byte("a class escape cannot bound a range", first_at));
      if (lo > hi) return std::unexpected(at_byte("range out of order in character class", first_at));
      ranges.push_back({lo, hi});
      continue;
    }
    if (*a) {
      ranges.insert(ranges.end(), lo_set.begin(), lo_set.end());
    } else {
      ranges.push_back({lo, lo});
    }
  }
  auto set = normalized(std::move(ranges));
  // [^...] is the complement of the merged set.
  return add_set(negated ? complement(set) : std::move(set));
}

// At '*', '+', '?' or '{': applies the quantifier to the frame's last item.
// Returns false when `{` does not start a quantifier.
std::expected<bool, std::string> Parser::quantifier(Frame& frame) {
  std::size_t start = pos_;
  std::uint32_t min = 0, max = kInfinite;
  char c = peek();
  if (c == '{') {
    std::size_t i = pos_ + 1;
    // Reads decimal digits, holding the value at kInfinite - 1 however many there are. Returns
    // false when no digit was read.
    auto number = [&](std::uint32_t& out) {
      std::size_t from = i;
      std::uint64_t v = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(p_[i] - '0'), kInfinite - 1);
        ++i;
      }
      out = static_cast<std::uint32_t>(v);
      return i > from;
    };
    // A '{' without a well-formed count, such as {,5} or an unclosed {2, is not a quantifier, and
    // the caller refuses it as a lone '{'.
    if (!number(min)) return false;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (!number(max)) max = kInfinite;
    } else {
      max = min;
    }
    if (i >= p_.size() || p_[i] != '}') return false;
    // Counts above kMaxCount are refused only when the pattern is to run; is_valid accepts them.
    if (!syntax_only_ && (min > kMaxCount || (max != kInfinite && max > kMaxCount))) {
      return std::unexpected(at_byte("repetition count above " + std::to_string(kMaxCount), start));
    }
    if (max < min) return std::unexpected(at_byte("numbers out of order in {} quantifier", start));
    pos_ = i + 1;
  } else {
    ++pos_;
    if (c == '+') min = 1;
    if (c == '?') max = 1;
  }
  if (peek() == '?') ++pos_;  // lazy: the same verdict as greedy for a yes/no search
  // Checked after the whole quantifier is read. There must be a last item that may be quantified,
  // so a**, ^* and (?=a)* are errors.
  if (frame.items.empty() || !frame.quantifiable) return std::unexpected(at_byte("nothing to repeat", start));
  std::uint32_t child = frame.items.back();
  std::size_t c_size = nodes[child].size;
  Node n;
  n.kind = NodeKind::Repeat;
  n.min = min;
  n.max = max;
  // The size is min copies of the child, then either a loop (the child plus a split and a jump) or
  // max - min copies each behind a split. a{2,5} with a one-instruction child is 2 + 3 * 2 = 8,
  // and a* is 0 + 1 + 2 = 3.
  n.size = saturating_mul(min, c_size);
  if (max == kInfinite) {
    n.size = saturating_add(n.size, saturating_add(c_size, 2));
  } else {
    n.size = saturating_add(n.size, saturating_mul(max - min, saturating_add(c_size, 1)));
  }
  if (n.size > kMaxInstructions && !syntax_only_) {
    return std::unexpected(at_byte("the pattern is too large once its counted repetitions are written out", start));
  }
  n.children.push_back(child);
  frame.items.back() = add(std::move(n));
  // A quantified item cannot take a second quantifier.
  frame.quantifiable = false;
  return true;
}

std::expected<std::uint32_t, std::string> Parser::parse() {
  // The group count and names are needed before the loop, so that backreferences can be checked
  // wherever they stand.
  count_groups();
  std::vector<Frame> stack;
  stack.push_back(Frame{FrameKind::Top, 0, {}, {}, false});
  auto push_item = [&](std::uint32_t node, bool quantifiable) {
    stack.back().items.push_back(node);
    stack.back().quantifiable = quantifiable;
  };
  auto push_assert = [&](regex_detail::Assertion a) {
    Node n;
    n.kind = NodeKind::Assert;
    n.assertion = a;
    n.size = 1;
    push_item(add(std::move(n)), false);
  };
  while (!at_end()) {
    // frame is used only before the stack grows or shrinks, because a push or pop would leave it
    // dangling.
    Frame& frame = stack.back();
    std::size_t start = pos_;
    char c = peek();
    switch (c) {
      case '|':
        ++pos_;
        // '|' closes the current branch into one node and starts an empty branch.
        frame.alternatives.push_back(concat(std::move(frame.items)));
        frame.items.clear();
        frame.quantifiable = false;
        break;
      case '(': {
        ++pos_;
        FrameKind kind = FrameKind::Group;
        if (peek() == '?') {
          ++pos_;
          char k = peek();
          if (k == ':') {
            ++pos_;
          } else if (k == '=') {
            ++pos_;
            kind = FrameKind::LookAhead;
          } else if (k == '!') {
            ++pos_;
            kind = FrameKind::NegLookAhead;
          } else if (k == '<' && peek(1) == '=') {
            pos_ += 2;
            kind = FrameKind::LookBehind;
          } else if (k == '<' && peek(1) == '!') {
            pos_ += 2;
            kind = FrameKind::NegLookBehind;
          } else if (k == '<') {
            ++pos_;
            auto name = group_name(start);
            if (!name) return std::unexpected(name.error());
            if (!names_.insert(*name).second) {
              return std::unexpected(at_byte("duplicate group name \"" + excerpt(*name) + "\"", start));
            }
          } else {
            return std::unexpected(at_byte("invalid group: '(?' must be followed by ':', '=', '!', '<=', '<!' or '<name>'", start));
          }
        }
        // Only lookarounds count toward kMaxLookarounds. In syntax-only mode the count still rises
        // but is not checked.
        if (kind != FrameKind::Group && ++lookarounds_opened_ > kMaxLookarounds && !syntax_only_) {
          return std::unexpected(at_byte("more than " + std::to_string(kMaxLookarounds) + " lookarounds", start));
        }
        stack.push_back(Frame{kind, start, {}, {}, false});
        break;
      }
      case ')': {
        if (stack.size() == 1) return std::unexpected(at_byte("unmatched ')'", start));
        ++pos_;
        // ')' closes the last branch and joins the branches. A plain or named group leaves only
        // its body, which may be quantified; a lookaround becomes a Look node, which may not.
        frame.alternatives.push_back(concat(std::move(frame.items)));
        std::uint32_t body = alternation(std::move(frame.alternatives));
        FrameKind kind = frame.kind;
        stack.pop_back();
        if (kind == FrameKind::Group) {
          push_item(body, true);
        } else {
          LookInfo info;
          info.ahead = kind == FrameKind::LookAhead || kind == FrameKind::NegLookAhead;
          info.negated = kind == FrameKind::NegLookAhead || kind == FrameKind::NegLookBehind;
          info.body = body;
          looks.push_back(info);
          Node n;
          n.kind = NodeKind::Look;
          n.index = static_cast<std::uint32_t>(looks.size() - 1);
          n.size = 1;
          push_item(add(std::move(n)), false);
        }
        break;
      }
      case '*':
      case '+':
      case '?':
      case '{': {
        auto q = quantifier(frame);
        if (!q) return std::unexpected(q.error());
        if (!*q) return std::unexpected(at_byte("lone '{' (write \\{ for the character)", start));
        break;
      }
      case '}':
        return std::unexpected(at_byte("lone '}' (write \\} for the character)", start));
      case ']':
        return std::unexpected(at_byte("lone ']' (write \\] for the character)", start));
      case '^':
        ++pos_;
        push_assert(regex_detail::Assertion::Begin);
        break;
      case '$':
        ++pos_;
        push_assert(regex_detail::Assertion::End);
        break;
      case '.':
        ++pos_;
        // '.' is any code point except a line terminator.
        push_item(add_set(complement(line_terminator_ranges())), true);
        break;
      case '[': {
        ++pos_;
        auto set = char_class();
        if (!set) return std::unexpected(set.error());
        push_item(*set, true);
        break;
      }
      case '\\': {
        ++pos_;
        char e = peek();
        if (e == 'b' || e == 'B') {
          ++pos_;
          push_assert(e == 'b' ? regex_detail::Assertion::WordBoundary : regex_detail::Assertion::NotWordBoundary);
          break;
        }
        // Decimal backreference: every digit is read, with the value capped so it cannot overflow,
        // and the number must not exceed the group count. It is accepted only in syntax-only mode,
        // as an Empty node.
        if (e >= '1' && e <= '9') {
          std::size_t n = 0;
          std::size_t digits_start = pos_;
          while (peek() >= '0' && peek() <= '9') {
            n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(peek() - '0'), 1000000000);
            ++pos_;
          }
          if (n > group_count_) {
            return std::unexpected(
                at_byte("invalid escape: no group " + excerpt(p_.substr(digits_start, pos_ - digits_start)), start));
          }
          if (!syntax_only_) return std::unexpected(at_byte("backreferences are not supported", start));
          push_item(add(Node{}), true);
          break;
        }
        if (e == 'k') {
          ++pos_;
          // \k needs <name>, with the name declared somewhere in the pattern; the end is found by
          // the same scan count_groups used.
          std::size_t close = peek() == '<' ? name_end(pos_ + 1) : p_.size();
          if (close >= p_.size() || p_[close] != '>') {
            return std::unexpected(at_byte("\\k must be followed by <name>", start));
          }
          std::string_view name = p_.substr(pos_ + 1, close - pos_ - 1);
          if (!declared_names_.contains(name)) {
            return std::unexpected(at_byte("invalid escape: no group named \"" + excerpt(name) + "\"", start));
          }
          if (!syntax_only_) return std::unexpected(at_byte("backreferences are not supported", start));
          pos_ = close + 1;
          push_item(add(Node{}), true);
          break;
        }
        std::uint32_t cp = 0;
        std::vector<CodeRange> set;
        auto r = class_escape(start, cp, set);
        if (!r) return std::unexpected(r.error());
        // Any other escape becomes a set: the class escape's ranges, or its single code point.
        push_item(*r ? add_set(std::move(set)) : add_set({{cp, cp}}), true);
        break;
      }
      default: {
        auto cp = code_point();
        if (!cp) return std::unexpected(cp.error());
        // Any other character becomes a set of just itself.
        push_item(add_set({{*cp, *cp}}), true);
        break;
      }
    }
  }
  // A group left open is reported at its '('.
  if (stack.size() > 1) return std::unexpected(at_byte("unterminated group", stack.back().open));
  Frame& top = stack.back();
  top.alternatives.push_back(concat(std::move(top.items)));
  std::uint32_t root = alternation(std::move(top.alternatives));
  // The root is checked as well, because many items in sequence or alternation can pass the cap
  // even when no single repetition does.
  if (nodes[root].size > kMaxInstructions && !syntax_only_) {
    return std::unexpected(at_byte("the pattern is too large once its counted repetitions are written out", 0));
  }
  return root;
}

// ---- compiling a tree to instructions ----

// Writes the instructions of the tree at `root`, depth first with an explicit
// stack of the nodes under way. `reversed` writes sequences back to front, for
// a body that runs from the end of the text towards its start.
regex_detail::Body compile_body(const std::vector<Node>& nodes, std::uint32_t root, bool reversed) {
  regex_detail::Body body;
  std::vector<Inst>& code = body.code;
  // Reserves one slot more than the tree's size, for the final Match.
  code.reserve(nodes[root].size + 1);
  auto here = [&] { return static_cast<std::uint32_t>(code.size()); };
  struct Task {
    std::uint32_t node;
    std::uint32_t step = 0;   // children or copies started
    std::size_t split = 0;    // the split to patch when the running child ends
    std::size_t pending = 0;  // where this node's entries in `patches` begin
  };
  std::vector<Task> tasks;
  std::vector<std::size_t> patches;  // jumps (of an alternation) or splits (of a bounded repetition) to aim at the end
  tasks.push_back(Task{root, 0, 0, 0});
  while (!tasks.empty()) {
    // tasks is indexed rather than referenced, because start_child pushes onto it and may move its
    // storage.
    const std::size_t t = tasks.size() - 1;
    const Node& n = nodes[tasks[t].node];
    const std::uint32_t step = tasks[t].step;
    auto start_child = [&](std::uint32_t child) {
      ++tasks[t].step;
      tasks.push_back(Task{child, 0, 0, patches.size()});
    };
    switch (n.kind) {
      case NodeKind::Empty: tasks.pop_back(); break;
      case NodeKind::Set:
        code.push_back({Op::Set, n.index, 0});
        tasks.pop_back();
        break;
      case NodeKind::Assert:
        code.push_back({Op::Assert, static_cast<std::uint32_t>(n.assertion), 0});
        tasks.pop_back();
        break;
      case NodeKind::Look:
        code.push_back({Op::Look, n.index, 0});
        tasks.pop_back();
        break;
      case NodeKind::Concat: {
        const std::size_t k = n.children.size();
        // Each visit starts the next child, and once all children have run the task is dropped.
        // When reversed, children are taken from last to first.
        if (step == k) {
          tasks.pop_back();
        } else {
          start_child(n.children[reversed ? k - 1 - step : step]);
        }
        break;
      }
      case NodeKind::Alt: {
        // split next1; a; jump end; next1: split next2; b; jump end; next2: c; end:
        const std::size_t k = n.children.size();
        // Reached after every child but the last. Its code is followed by a jump to the end,
        // patched later, and the split written before that child now aims its other branch here,
        // at the next alternative.
        if (step > 0 && step < k) {
          patches.push_back(code.size());
          code.push_back({Op::Jump, 0, 0});
          code[tasks[t].split].y = here();
        }
        if (step == k) {
          // With every alternative written, each jump this node recorded from `pending` on is
          // aimed at the end. The list is then cut back, so the enclosing node sees only its own
          // entries.
          for (std::size_t i = tasks[t].pending; i < patches.size(); ++i) code[patches[i]].x = here();
          patches.resize(tasks[t].pending);
          tasks.pop_back();
          break;
        }
        // The last alternative has no split before it and no jump after it; it falls through to
        // the end.
        if (step + 1 < k) {
          tasks[t].split = code.size();
          code.push_back({Op::Split, here() + 1, 0});
        }
        start_child(n.children[step]);
        break;
      }
      case NodeKind::Repeat: {
        // min copies, then either "loop: split body, end; body; jump loop" or
        // (max - min) times "split body, end; body".
        const std::uint32_t child = n.children[0];
        if (step < n.min) {
          start_child(child);
        } else if (n.max == kInfinite) {
          // Unbounded: the split at the loop head enters the body through x. After the body, a
          // jump returns to the split, and the split's y is aimed past that jump.
          if (step == n.min) {
            tasks[t].split = code.size();
            code.push_back({Op::Split, here() + 1, 0});
            start_child(child);
          } else {
            code.push_back({Op::Jump, static_cast<std::uint32_t>(tasks[t].split), 0});
            code[tasks[t].split].y = here();
            tasks.pop_back();
          }
        } else if (step < n.max) {
          // Bounded: each optional copy sits behind a split whose y will point at the end, so
          // skipping one copy skips all copies after it. a{1,3} becomes set, split, set, split,
          // set.
          patches.push_back(code.size());
          code.push_back({Op::Split, here() + 1, 0});
          start_child(child);
        } else {
          // The splits of the optional copies are aimed here. A repetition with max 0, such as
          // a{0}, writes nothing.
          for (std::size_t i = tasks[t].pending; i < patches.size(); ++i) code[patches[i]].y = here();
          patches.resize(tasks[t].pending);
          tasks.pop_back();
        }
        break;
      }
    }
  }
  code.push_back({Op::Match, 0, 0});
  return body;
}

// The text of a pattern made of plain characters only, or nothing.
bool literal_of(const std::vector<Node>& nodes, const std::vector<CharSet>& sets, std::uint32_t root,
                std::string& out) {
  // A node counts as a plain character only when it is a set of exactly one code point.
  auto single = [&](std::uint32_t id) -> bool {
    const Node& n = nodes[id];
    if (n.kind != NodeKind::Set) return false;
    const auto& r = sets[n.index].ranges();
    // U+FFFD also stands for each byte of the text that is not UTF-8, which a
    // substring search of its encoding would miss.
    if (r.size() != 1 || r[0].first != r[0].last || r[0].first == 0xFFFD) return false;
    append_utf8(out, r[0].first);
    return true;
  };
  const Node& n = nodes[root];
  // The pattern is literal when it is one such set or a concatenation of nothing else. Any
  // assertion, repetition, alternative or lookaround refuses it, and so does the empty pattern; on
  // failure, out may hold part of a literal, which the caller discards.
  if (n.kind == NodeKind::Concat) {
    for (std::uint32_t c : n.children) {
      if (!single(c)) return false;
    }
    return true;
  }
  return single(root);
}

}  // namespace

namespace regex_detail {

// Keeps the ranges for binary search and sets one bit per ASCII code point in two 64-bit words, so
// contains answers code points below 128 without a search. The ranges must be sorted and disjoint,
// as add_set makes them.
CharSet::CharSet(std::vector<CodeRange> ranges) : ranges_(std::move(ranges)) {
  for (const CodeRange& r : ranges_) {
    for (std::uint32_t c = r.first; c <= r.last && c < 128; ++c) ascii_[c / 64] |= std::uint64_t{1} << (c % 64);
  }
}

bool CharSet::contains(std::uint32_t cp) const noexcept {
  if (cp < 128) return (ascii_[cp / 64] >> (cp % 64)) & 1;
  return in_ranges(ranges_, cp);
}

}  // namespace regex_detail

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  // Parsed with the caps in force, so backreferences and oversized repetitions are errors here.
  Parser parser(pattern, false);
  auto root = parser.parse();
  if (!root) return std::unexpected(std::move(root.error()));
  auto program = std::make_shared<Program>();
  program->pattern = std::string(pattern);
  // The main body is written front to back.
  program->main = compile_body(parser.nodes, *root, false);
  for (const LookInfo& l : parser.looks) {
    regex_detail::Lookaround look;
    look.ahead = l.ahead;
    look.negated = l.negated;
    // A lookahead's table is filled by a walk from the end of the text, with
    // the body's instructions written in reverse; a lookbehind's by a forward walk.
    look.body = compile_body(parser.nodes, l.body, l.ahead);
    program->looks.push_back(std::move(look));
  }
  program->sets = std::move(parser.sets);
  const Node& r = parser.nodes[*root];
  // The program is anchored when the root is a lone ^ or a concatenation whose first item is ^. An
  // alternation whose branches each start with ^ is not marked.
  program->anchored = r.kind == NodeKind::Assert && r.assertion == regex_detail::Assertion::Begin;
  if (r.kind == NodeKind::Concat) {
    const Node& first = parser.nodes[r.children[0]];
    program->anchored = first.kind == NodeKind::Assert && first.assertion == regex_detail::Assertion::Begin;
  }
  std::string literal;
  // A pattern without lookarounds that is only fixed characters is kept as a literal for a
  // substring search. Any other pattern gets a DFA prepared.
  if (program->looks.empty() && literal_of(parser.nodes, program->sets, *root, literal)) {
    program->literal = std::move(literal);
    program->is_literal = true;
  } else {
    regex_detail::prepare_dfa(*program);
  }
  return Regex(std::move(program));
}

bool Regex::is_valid(std::string_view pattern) {
  // Syntax-only: backreferences and counts past the caps are accepted, and the tree is thrown
  // away.
  Parser parser(pattern, true);
  return parser.parse().has_value();
}

const std::string& Regex::pattern() const noexcept { return program_->pattern; }

bool Regex::search(std::string_view text) const {
  const Program& p = *program_;
  // A literal occurs when its UTF-8 text is a substring: "abc" is found in "xabcx".
  if (p.is_literal) return text.find(p.literal) != std::string_view::npos;
  if (p.dfa_ready) {
    // search_dfa may give no verdict, and the NFA then decides.
    if (auto verdict = regex_detail::search_dfa(p, text)) return *verdict;
  }
  return regex_detail::search_nfa(p, text);
}

}  // namespace velm::schema
