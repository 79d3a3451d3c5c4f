/*
 * Decides whether text is an internationalised host name. idn_hostname decodes the UTF-8 into code
 * points, cuts it into labels at any of four full stops, and checks each one. ASCII labels are
 * checked as letter-digit-hyphen labels or, with an xn-- prefix, by a_label_valid; other labels go
 * through u_label_valid and are then Punycode-encoded to measure their octet length. a_label_valid
 * works the other way: it decodes the Punycode, checks the U-label it gives, and requires that
 * encoding it again gives back the same lower-cased text. Code point properties come from sorted
 * range tables searched with std::upper_bound or std::binary_search.
 */
#include "core/schema/idna.hpp"

#include <algorithm>

#include "core/schema/unicode_tables.hpp"
#include "core/utf8.hpp"

namespace velm::schema::idna {

namespace {

// RFC 3492's parameters.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMax = 0x7FFFFFFF;

// Recomputes the bias after each code point. Example: delta 1000, 1 point, first call: 1000 / 700
// = 1, plus 1 / 1 gives 2, which is under (35 * 26) / 2 = 455, so the result is 36 * 2 / (2 + 38)
// = 1.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Punycode digit values: letters of either case are 0 to 25 and '0' to '9' are 26 to 35. The value
// -1 marks a character that is not a digit, and the decoder refuses it.
int digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

// Inverse of digit_value for 0 to 35. It always writes letters in lower case, so encoded output
// compares equal only with lower-cased text.
char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Looks cp up in the allowed-code-point table. It returns -1 when no range holds cp, and otherwise
// that range's context value: 0 means allowed as is, and anything above 0 needs context_holds.
// upper_bound finds the first range starting after cp, so only the range before it can contain cp.
int idna_context(std::uint32_t cp) {
  const unicode::IdnaRange* begin = unicode::kIdnaAllowed;
  const unicode::IdnaRange* end = begin + unicode::kIdnaAllowedCount;
  auto it = std::upper_bound(begin, end, cp, [](std::uint32_t c, const unicode::IdnaRange& r) { return c < r.first; });
  if (it == begin || cp > (it - 1)->last) return -1;
  return (it - 1)->context;
}

// True when cp lies in any general category whose name starts with `major`, so 'M' covers every
// mark table. Each matching table is binary searched.
bool in_category(std::uint32_t cp, char major) {
  for (std::size_t i = 0; i < unicode::kCategoryCount; ++i) {
    const unicode::CategoryTable& t = unicode::kCategories[i];
    if (t.name[0] != major) continue;
    auto end = t.ranges + t.count;
    auto it = std::upper_bound(t.ranges, end, cp,
                               [](std::uint32_t c, const unicode::CodeRange& r) { return c < r.first; });
    if (it != t.ranges && cp <= (it - 1)->last) return true;
  }
  return false;
}

bool is_virama(std::uint32_t cp) {
  return std::binary_search(unicode::kViramas, unicode::kViramas + unicode::kViramaCount, cp);
}

bool greek(std::uint32_t cp) { return (cp >= 0x370 && cp <= 0x3FF && cp != 0x375 && cp != 0x37E && cp != 0x385 && cp != 0x387) || (cp >= 0x1F00 && cp <= 0x1FFF); }
bool hebrew(std::uint32_t cp) { return (cp >= 0x591 && cp <= 0x5F4) || (cp >= 0xFB1D && cp <= 0xFB4F); }
bool hiragana_katakana_han(std::uint32_t cp) {
  return (cp >= 0x3041 && cp <= 0x309F) || (cp >= 0x30A0 && cp <= 0x30FF && cp != 0x30FB) ||
         (cp >= 0x31F0 && cp <= 0x31FF) || (cp >= 0x32D0 && cp <= 0x3357) || (cp >= 0xFF66 && cp <= 0xFF9D) ||
         (cp >= 0x1B000 && cp <= 0x1B16F) || (cp >= 0x2E80 && cp <= 0x2FDF) || cp == 0x3005 || cp == 0x3007 ||
         (cp >= 0x3021 && cp <= 0x3029) || (cp >= 0x3038 && cp <= 0x303B) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3FFFF);
}
// Letters that join on both sides in the Arabic, Syriac and N'Ko scripts, as
// near as the general category tells: what ZERO WIDTH NON-JOINER may sit between.
bool joining(std::uint32_t cp) {
  bool script = (cp >= 0x620 && cp <= 0x6FF) || (cp >= 0x710 && cp <= 0x7FF) || (cp >= 0x860 && cp <= 0x8FF);
  return script && in_category(cp, 'L');
}
// Marks and the listed code points are stepped over when looking for the letters on either side of
// ZERO WIDTH NON-JOINER.
bool transparent(std::uint32_t cp) { return in_category(cp, 'M') || cp == 0x200B || (cp >= 0x202A && cp <= 0x202E); }

// RFC 5892's contextual rules, for the code point at i.
bool context_holds(const std::vector<std::uint32_t>& label, std::size_t i) {
  // before and after are 0 at the ends of the label. No rule below accepts 0 as a neighbour, so a
  // contextual code point at an edge fails wherever its rule needs that side.
  std::uint32_t cp = label[i];
  std::uint32_t before = i > 0 ? label[i - 1] : 0;
  std::uint32_t after = i + 1 < label.size() ? label[i + 1] : 0;
  switch (cp) {
    case 0x200D: return i > 0 && is_virama(before);
    case 0x200C: {
      // A virama before it is enough. Otherwise b and a step outward over transparent code points,
      // and a joining letter must stand just past each of them.
      if (i > 0 && is_virama(before)) return true;
      std::size_t b = i;
      while (b > 0 && transparent(label[b - 1])) --b;
      std::size_t a = i + 1;
      while (a < label.size() && transparent(label[a])) ++a;
      return b > 0 && joining(label[b - 1]) && a < label.size() && joining(label[a]);
    }
    case 0xB7: return before == 'l' && after == 'l';
    case 0x375: return i + 1 < label.size() && greek(after);
    case 0x5F3:
    case 0x5F4: return i > 0 && hebrew(before);
    case 0x30FB:
      // Passes when any code point of the label is hiragana, katakana or han.
      // hiragana_katakana_han leaves out 0x30FB itself, so a label made only of 0x30FB fails.
      return std::any_of(label.begin(), label.end(), hiragana_katakana_han);
    default: break;
  }
  // Digits from 0x660–0x669 and from 0x6F0–0x6F9 may not share a label. Each check scans the whole
  // label, once for every such digit.
  if (cp >= 0x660 && cp <= 0x669) {
    return std::none_of(label.begin(), label.end(), [](std::uint32_t c) { return c >= 0x6F0 && c <= 0x6F9; });
  }
  if (cp >= 0x6F0 && cp <= 0x6F9) {
    return std::none_of(label.begin(), label.end(), [](std::uint32_t c) { return c >= 0x660 && c <= 0x669; });
  }
  // Any other code point the table marks as contextual has no rule here and is refused.
  return false;
}

// Checks run in order and the first failure decides: non-empty, no hyphen at either end, no
// hyphens in both the third and fourth places, no mark first, and every code point allowed with
// its contextual rule passing.
bool u_label_valid(const std::vector<std::uint32_t>& label) {
  if (label.empty()) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return false;
  if (in_category(label.front(), 'M')) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    int context = idna_context(label[i]);
    if (context < 0) return false;
    if (context > 0 && !context_holds(label, i)) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_xn_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

// Clears out, then turns UTF-8 into code points. A 0 from utf8_sequence_length fails the whole
// text; otherwise the lead byte's payload bits and six bits of each continuation byte are joined.
bool decode_utf8(std::string_view s, std::vector<std::uint32_t>& out) {
  out.clear();
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    auto u = reinterpret_cast<const unsigned char*>(p);
    std::uint32_t cp = n == 1   ? u[0]
                       : n == 2 ? (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu)
                       : n == 3 ? (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu)
                                : (u[0] & 0x07u) << 18 | (u[1] & 0x3Fu) << 12 | (u[2] & 0x3Fu) << 6 | (u[3] & 0x3Fu);
    out.push_back(cp);
    p += n;
  }
  return true;
}

}  // namespace

// The basic code points are everything before the last '-', and they must all be ASCII; with no
// '-', the whole text is deltas. Each delta is a variable-length base-36 number whose thresholds t
// come from the bias. With the initial bias 72, the digits at k = 36 and k = 72 have t = 1, and
// those from k = 108 on have t = 26. i / count moves n up to the next code point, and i % count is
// the place where it is inserted.
std::optional<std::vector<std::uint32_t>> punycode_decode(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t basic = text.rfind('-');
  std::size_t in = 0;
  if (basic != std::string_view::npos) {
    for (std::size_t i = 0; i < basic; ++i) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(text[i]));
    }
    in = basic + 1;
  }
  std::uint32_t n = kInitialN, bias = kInitialBias, i = 0;
  while (in < text.size()) {
    std::uint32_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      // Text that ends inside a number is malformed.
      if (in >= text.size()) return std::nullopt;
      int digit = digit_value(text[in++]);
      if (digit < 0) return std::nullopt;
      auto d = static_cast<std::uint32_t>(digit);
      if (d > (kMax - i) / w) return std::nullopt;
      i += d * w;
      std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (d < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > kMax - n) return std::nullopt;
    n += i / count;
    i %= count;
    // Values past U+10FFFF or in the surrogate range are not code points, so they are refused.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    if (out.size() > 1000) return std::nullopt;  // far past any label's length
    out.insert(out.begin() + i, n);
    ++i;
  }
  return out;
}

// Writes the ASCII code points in order, then '-' if there were any, then one delta for each
// remaining code point, taking them in increasing value. For each value m, delta first grows by (m
// - n) * (h + 1) to skip the values in between, then by one for every smaller code point passed in
// the input. At each occurrence of m, the delta is written as a base-36 number, the bias is
// adapted and delta is reset. Empty input gives an empty string.
std::optional<std::string> punycode_encode(const std::vector<std::uint32_t>& input) {
  std::string out;
  for (std::uint32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t h = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < input.size()) {
    std::uint32_t m = kMax;
    for (std::uint32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Each step that could pass kMax or wrap around returns nothing instead.
    if (m - n > (kMax - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (std::uint32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
          if (q < t) break;
          out += digit_char(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit_char(q);
        bias = adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// Checks run in order: the prefix and the 63-octet limit, a non-empty decode, at least one
// non-ASCII code point, the U-label rules, and a re-encoding equal to the text. Encoding is fixed,
// so any other spelling of the same code points is refused.
bool a_label_valid(std::string_view label) {
  if (!has_xn_prefix(label) || label.size() > 63) return false;
  // Host names ignore case: an A-label in capitals stands for the same U-label.
  std::string lower = lower_ascii(label.substr(4));
  auto decoded = punycode_decode(lower);
  if (!decoded || decoded->empty()) return false;
  if (std::all_of(decoded->begin(), decoded->end(), [](std::uint32_t c) { return c < 0x80; })) return false;
  if (!u_label_valid(*decoded)) return false;
  auto encoded = punycode_encode(*decoded);
  return encoded && *encoded == lower;
}

// Walks the code points once. i runs one past the end, so the last label goes through the same
// branch as labels ended by a full stop. An empty label, as from a leading, doubled or trailing
// full stop, refuses the whole text.
bool idn_hostname(std::string_view text) {
  if (text.empty()) return false;
  std::size_t total = 0;
  std::vector<std::uint32_t> cps;
  if (!decode_utf8(text, cps)) return false;
  std::vector<std::uint32_t> label;
  std::size_t labels = 0;
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    bool stop = i == cps.size() || cps[i] == '.' || cps[i] == 0x3002 || cps[i] == 0xFF0E || cps[i] == 0xFF61;
    if (!stop) {
      label.push_back(cps[i]);
      continue;
    }
    if (label.empty()) return false;
    std::size_t length;
    // An ASCII label counts its own length. An xn-- prefix in either case sends it to the A-label
    // check. Any other ASCII label must be letters, digits and hyphens, with no hyphen at an end
    // and none in both the third and fourth places.
    if (std::all_of(label.begin(), label.end(), [](std::uint32_t c) { return c < 0x80; })) {
      std::string ascii(label.begin(), label.end());
      if (has_xn_prefix(ascii)) {
        if (!a_label_valid(ascii)) return false;
      } else {
        if (ascii.front() == '-' || ascii.back() == '-') return false;
        if (ascii.size() >= 4 && ascii[2] == '-' && ascii[3] == '-') return false;
        for (char c : ascii) {
          bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
          if (!ok) return false;
        }
      }
      length = ascii.size();
    } else {
      // Punycode writes at least one character per code point: a longer label
      // cannot fit in 63 octets, and is refused before the checks that scan it
      // once per character of some kinds.
      if (label.size() > 59) return false;
      if (!u_label_valid(label)) return false;
      auto encoded = punycode_encode(label);
      if (!encoded) return false;
      // The length once written as an A-label: the Punycode plus the four octets of xn--.
      length = encoded->size() + 4;
    }
    if (length > 63) return false;
    // Adds one octet for each separator after the first label. Example: "ab.cde" totals 2 + (3 +
    // 1) = 6.
    total += length + (labels > 0 ? 1 : 0);
    ++labels;
    label.clear();
  }
  return total <= 253;
}

}  // namespace velm::schema::idna
