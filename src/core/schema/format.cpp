/*
 * Checks a string against one named `format` and answers Valid, Invalid or Unknown. `check_format`
 * compares the name with each format it knows and hands the text to a matching recognizer in the
 * unnamed namespace. Most recognizers walk the text with a `pos` cursor that the small readers
 * `digits` and `expect` advance only on success. They accept only when that cursor ends exactly at
 * the text's end. URI and IRI forms go through `UriReader`, whose `iri` switch alone decides
 * whether non-ASCII UTF-8 sequences may appear. Host-name and e-mail checks call on the idna
 * helpers for labels that are not plain ASCII.
 */
#include "core/schema/format.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/schema/idna.hpp"
#include "core/schema/regex.hpp"
#include "core/utf8.hpp"

namespace velm::schema {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly `n` ASCII digits at `pos` into `out`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // `pos` and `out` are left untouched on failure, so callers can chain reads with `||` and stop
  // at the first miss.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Consumes one exact character. False at end of text or on a mismatch, with `pos` unchanged.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// ---- dates and times (RFC 3339) ----

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must already be in 1..12, since it indexes the table directly. February gets 29 in leap
// years: y = 400 gives 29, y = 300 gives 28.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Reads YYYY-MM-DD and checks the day against the real month length, so 02-30 fails. The year may
// be any four digits, 0000 included.
bool full_date(std::string_view s, std::size_t& pos) {
  int y, m, d;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, m) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d)) {
    return false;
  }
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// partial-time and time-offset. A leap second is allowed only where the time,
// moved to UTC, is the last minute of a day (23:59:60Z).
bool full_time(std::string_view s, std::size_t& pos) {
  // The offset is required here, so "12:00:00" alone fails and a bare `time` must carry Z or
  // ±hh:mm.
  int h, m, sec;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, m) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, sec)) {
    return false;
  }
  // Seconds up to 60 pass here; a 60 is checked below against the offset.
  if (h > 23 || m > 59 || sec > 60) return false;
  // Fractional seconds need at least one digit after the dot, but any number of digits is
  // accepted.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t from = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == from) return false;
  }
  if (pos >= s.size()) return false;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
    offset = sign * (oh * 60 + om);
  } else {
    return false;
  }
  // Moves the time to UTC in minutes and wraps into one day. "15:59:60-08:00" gives offset −480
  // and 959 + 480 = 1439, which is 23:59, so it passes. "23:59:60+01:00" gives 1379 and fails.
  if (sec == 60) {
    int utc = ((h * 60 + m - offset) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

// Both 'T' and 't' separate date and time, as do 'Z' and 'z' in the offset.
bool date_time(std::string_view s) {
  std::size_t pos = 0;
  if (!full_date(s, pos)) return false;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return false;
  ++pos;
  return full_time(s, pos) && pos == s.size();
}

bool date(std::string_view s) {
  std::size_t pos = 0;
  return full_date(s, pos) && pos == s.size();
}

bool time(std::string_view s) {
  std::size_t pos = 0;
  return full_time(s, pos) && pos == s.size();
}

// ISO 8601 durations: P, then years, months, days in that order (any of them),
// then T and hours, minutes, seconds in that order (at least one); or weeks
// alone. Numbers are whole.
bool duration(std::string_view s) {
  // A lone "P" is rejected before any element is read.
  std::size_t pos = 0;
  if (!expect(s, pos, 'P')) return false;
  if (pos == s.size()) return false;
  // `unit_index` is one past the last unit used, so units must come in order and each at most
  // once. In "P1M1Y", after M the search starts at index 2, 'Y' is not found, and the text is
  // malformed.
  auto element = [&](std::string_view units, std::size_t& unit_index) -> int {
    // 1: an element read; 0: none here; -1: malformed.
    std::size_t from = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == from) return 0;
    // Digits with no unit letter after them, as in "P12", are malformed.
    if (pos == s.size()) return -1;
    std::size_t u = units.find(s[pos], unit_index);
    if (u == std::string_view::npos) return -1;
    unit_index = u + 1;
    ++pos;
    return 1;
  };
  // Weeks.
  {
    // "P3W" passes only when the weeks element is the whole rest of the text. Otherwise the cursor
    // is restored, and "P3W1D" then fails because 'W' is not a date unit.
    std::size_t save = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos > save && pos + 1 == s.size() && s[pos] == 'W') return true;
    pos = save;
  }
  std::size_t unit = 0;
  bool any = false;
  for (;;) {
    int r = element("YMD", unit);
    if (r < 0) return false;
    if (r == 0) break;
    any = true;
  }
  if (pos < s.size() && s[pos] == 'T') {
    ++pos;
    // The time part restarts the unit order, so 'M' here means minutes and "P1MT1M" is valid.
    unit = 0;
    bool any_time = false;
    for (;;) {
      int r = element("HMS", unit);
      if (r < 0) return false;
      if (r == 0) break;
      any_time = true;
    }
    // A 'T' with no time element after it, as in "P1DT", is invalid.
    if (!any_time) return false;
    any = true;
  }
  return any && pos == s.size();
}

// ---- addresses ----

bool ipv4(std::string_view s) {
  // Each part reads at most three digits. "1234.0.0.0" stops after "123" and then fails on the
  // missing dot.
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && !expect(s, pos, '.')) return false;
    std::size_t from = pos;
    int v = 0;
    while (pos < s.size() && is_digit(s[pos]) && pos - from < 3) v = v * 10 + (s[pos++] - '0');
    std::size_t len = pos - from;
    // Rejects empty parts, values above 255, and leading zeros such as "01". "0" alone is fine.
    if (len == 0 || v > 255 || (len > 1 && s[from] == '0')) return false;
  }
  return pos == s.size();
}

// RFC 4291 section 2.2: eight groups of one to four hexadecimal digits, one
// "::" standing for one or more groups of zeros, the last two groups possibly
// written as an IPv4 address.
bool ipv6(std::string_view s) {
  int groups = 0;
  bool compressed = false;
  std::size_t pos = 0;
  // "::" alone is the unspecified address. A single leading ':' cannot start a group.
  if (s.starts_with("::")) {
    compressed = true;
    pos = 2;
    if (pos == s.size()) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  for (;;) {
    std::size_t from = pos;
    while (pos < s.size() && is_hex(s[pos]) && pos - from < 5) ++pos;
    // A dot after a run of hex digits means the run was really the first part of a dotted IPv4
    // tail. `ipv4` must then accept everything from the start of that run to the end.
    if (pos < s.size() && s[pos] == '.') {
      // The dotted tail: two groups' worth.
      if (!ipv4(s.substr(from))) return false;
      groups += 2;
      pos = s.size();
      break;
    }
    std::size_t len = pos - from;
    if (len == 0 || len > 4) return false;
    ++groups;
    if (pos == s.size()) break;
    if (s[pos] != ':') return false;
    ++pos;
    // A second "::" is rejected. A trailing "::", as in "1:2:3:4:5:6:7::", ends the address with 7
    // groups.
    if (pos < s.size() && s[pos] == ':') {
      if (compressed) return false;
      compressed = true;
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return false;
    }
    if (groups > 8) return false;
  }
  // With "::" at least one group must be left for it to stand for, hence at most 7. Without it
  // exactly 8 are needed; "1::2" counts 2 and passes.
  return compressed ? groups <= 7 : groups == 8;
}

// RFC 1123 host names, whose A-labels (RFC 5890) must be valid.
bool hostname(std::string_view s) {
  // A trailing dot ("a.") yields an empty last label and fails, as does "a..b".
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    }
    // An A-label must decode to a valid U-label. Other labels with "--" in
    // third and fourth place are reserved, but valid host names.
    bool a_label = label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
                   label[2] == '-' && label[3] == '-';
    // Labels starting with xn-- in any case are handed to `idna::a_label_valid`.
    if (a_label && !idna::a_label_valid(label)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// ---- e-mail (RFC 5321's Mailbox, RFC 6531 when `international`) ----

bool atext(unsigned char c) {
  // Letters, digits and the specials below. A dot is handled by the caller, since it may not
  // start, end or double in the local part.
  if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c))) return true;
  std::string_view specials = "!#$%&'*+-/=?^_`{|}~";
  return specials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool email(std::string_view s, bool international) {
  std::size_t at;
  std::size_t pos = 0;
  // Quoted local part: a backslash escapes any printable ASCII character; raw controls and DEL
  // fail; bytes from 0x80 pass only when `international`.
  if (s.starts_with('"')) {
    pos = 1;
    for (;;) {
      if (pos >= s.size()) return false;
      unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == '"') break;
      if (c == '\\') {
        if (pos + 1 >= s.size()) return false;
        unsigned char q = static_cast<unsigned char>(s[pos + 1]);
        if (q < 32 || q > 126) return false;
        pos += 2;
        continue;
      }
      if ((c < 32 || c == 127) || (c >= 128 && !international)) return false;
      ++pos;
    }
    // `at` must then point at the '@' right after the closing quote, so "\"a\"x@b" fails.
    at = pos + 1;
    if (at >= s.size() || s[at] != '@') return false;
  } else {
    // The last '@' splits the address. Any earlier '@' stays in the local part, where `atext`
    // rejects it.
    at = s.rfind('@');
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view local = s.substr(0, at);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    for (char ch : local) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c == '.') continue;
      if (c >= 128 ? !international : !atext(c)) return false;
    }
  }
  // `at` is the local part's length in bytes, quotes included for a quoted one. So at most 64
  // bytes are allowed.
  if (at > 64) return false;
  std::string_view domain = s.substr(at + 1);
  // A domain literal in brackets holds an IPv4 address or "IPv6:" and an IPv6 address, as in
  // "a@[IPv6:::1]". Otherwise the domain is checked as a host name, or as an IDN host name when
  // `international`.
  if (domain.starts_with('[') && domain.ends_with(']') && domain.size() >= 2) {
    std::string_view literal = domain.substr(1, domain.size() - 2);
    if (literal.starts_with("IPv6:")) return ipv6(literal.substr(5));
    return ipv4(literal);
  }
  return international ? idna::idn_hostname(domain) : hostname(domain);
}

// ---- URIs (RFC 3986) and IRIs (RFC 3987) ----

bool unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// RFC 3986 sub-delims.
bool sub_delim(char c) {
  std::string_view d = "!$&'()*+,;=";
  return d.find(c) != std::string_view::npos;
}

// Validates URIs and references with plain cursors over a string view. Each step returns where it
// stopped, or whether it reached its end.
class UriReader {
 public:
  // `iri` lets well-formed non-ASCII UTF-8 sequences count as allowed characters.
  UriReader(std::string_view s, bool iri) : s_(s), iri_(iri) {}

  // Reads one character of a component whose allowed ASCII characters (beside
  // unreserved and percent-encoded ones) pass `extra`.
  template <class Extra>
  std::size_t run(std::size_t pos, Extra extra) const {
    // Returns the first position that is not allowed. Callers compare it with the end they expect
    // rather than getting an error.
    while (pos < s_.size()) {
      char c = s_[pos];
      if (unreserved(c) || extra(c)) {
        ++pos;
      } else if (c == '%') {
        // A '%' must be followed by two hex digits inside the text; "%4" at the end stops the run
        // at the '%'.
        if (pos + 2 >= s_.size() || !is_hex(s_[pos + 1]) || !is_hex(s_[pos + 2])) return pos;
        pos += 3;
      } else if (static_cast<unsigned char>(c) >= 0x80 && iri_) {
        std::size_t n = utf8_sequence_length(s_.data() + pos, s_.data() + s_.size());
        // A zero sequence length means the bytes there are not valid UTF-8, so the run stops
        // there.
        if (n == 0) return pos;
        pos += n;
      } else {
        return pos;
      }
    }
    return pos;
  }

  // pchar minus unreserved and percent-encoded characters, which `run` already allows.
  static bool pchar_extra(char c) { return sub_delim(c) || c == ':' || c == '@'; }

  // authority = [ userinfo "@" ] host [ ":" port ], from pos to the end of the authority.
  bool authority(std::string_view a) const {
    // The first '@' ends userinfo, since userinfo itself may not hold one.
    std::size_t at = a.find('@');
    std::size_t host_start = 0;
    if (at != std::string_view::npos) {
      UriReader u(a.substr(0, at), iri_);
      if (u.run(0, [](char c) { return sub_delim(c) || c == ':'; }) != at) return false;
      host_start = at + 1;
    }
    std::string_view rest = a.substr(host_start);
    std::string_view port;
    if (rest.starts_with('[')) {
      std::size_t close = rest.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view literal = rest.substr(1, close - 1);
      bool ok = ipv6(literal);
      if (!ok && (literal.starts_with('v') || literal.starts_with('V'))) {
        // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        std::size_t dot = literal.find('.');
        // "v" needs at least one hex digit before the dot (dot > 1) and at least one character
        // after it. "v1.x" passes; "v.x" fails.
        ok = dot != std::string_view::npos && dot > 1 && dot + 1 < literal.size();
        for (std::size_t i = 1; ok && i < dot; ++i) ok = is_hex(literal[i]);
        for (std::size_t i = dot + 1; ok && i < literal.size(); ++i) {
          ok = unreserved(literal[i]) || sub_delim(literal[i]) || literal[i] == ':';
        }
      }
      if (!ok) return false;
      rest = rest.substr(close + 1);
      // Only a port may follow the closing bracket.
      if (!rest.empty() && rest[0] != ':') return false;
      port = rest.empty() ? rest : rest.substr(1);
    } else {
      std::size_t colon = rest.find(':');
      std::string_view host = rest.substr(0, colon);
      UriReader h(host, iri_);
      // A registered name: unreserved, percent-encoded and sub-delims, plus non-ASCII for IRIs. It
      // may be empty.
      if (h.run(0, sub_delim) != host.size()) return false;
      port = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    // The port may be empty but holds only digits; its range is not checked.
    for (char c : port) {
      if (!is_digit(c)) return false;
    }
    return true;
  }

  // [ "?" query ] [ "#" fragment ] from pos to the end.
  bool query_fragment(std::size_t pos) const {
    // Query and fragment share one character set. A second '#' stops the fragment's run, so the
    // position falls short of the end and the text fails.
    auto qf = [](char c) { return pchar_extra(c) || c == '/' || c == '?'; };
    if (pos < s_.size() && s_[pos] == '?') pos = run(pos + 1, qf);
    if (pos < s_.size() && s_[pos] == '#') pos = run(pos + 1, qf);
    return pos == s_.size();
  }

  // hier-part or relative-part, then query and fragment. `first_segment_colon`
  // is false for a relative reference, whose first segment cannot hold ':'.
  bool rest(std::size_t pos, bool first_segment_colon) const {
    // With "//", the authority runs up to the first '/', '?' or '#' and the path continues from
    // there.
    if (s_.substr(pos).starts_with("//")) {
      std::size_t start = pos + 2;
      std::size_t end = s_.find_first_of("/?#", start);
      if (end == std::string_view::npos) end = s_.size();
      if (!authority(s_.substr(start, end - start))) return false;
      pos = end;
    } else if (!first_segment_colon) {
      // For a relative reference with no scheme, such as "1a:b", the first segment stops at ':'
      // and the reference is rejected. "./1a:b" passes because its first segment ends at '/'.
      std::size_t seg_end = run(pos, [](char c) { return sub_delim(c) || c == '@'; });
      if (seg_end < s_.size() && s_[seg_end] == ':') return false;
    }
    // The path is read as one run of pchars and slashes, so empty segments are allowed.
    pos = run(pos, [](char c) { return pchar_extra(c) || c == '/'; });
    return query_fragment(pos);
  }

  // scheme ":" ..., or 0 when the text does not start with a scheme.
  std::size_t scheme_end() const {
    // Returns the index of the ':', never 0 for a real scheme, since a scheme needs at least one
    // letter before it. That is why 0 can mean "no scheme".
    if (s_.empty() || !is_alpha(s_[0])) return 0;
    std::size_t i = 1;
    while (i < s_.size() && (is_alpha(s_[i]) || is_digit(s_[i]) || s_[i] == '+' || s_[i] == '-' || s_[i] == '.')) ++i;
    return i < s_.size() && s_[i] == ':' ? i : 0;
  }

  bool uri() const {
    std::size_t end = scheme_end();
    // An absolute URI needs a scheme; everything after its ':' is checked with colons allowed in
    // the first segment.
    return end != 0 && rest(end + 1, true);
  }

  bool reference() const {
    std::size_t end = scheme_end();
    // With a scheme the text is read as a URI; otherwise as a relative reference from position 0.
    if (end != 0) return rest(end + 1, true);
    return rest(0, false);
  }

 private:
  // A view only: the checked text must outlive the reader.
  std::string_view s_;
  bool iri_;
};

// ---- JSON pointers (RFC 6901) ----

bool json_pointer(std::string_view s) {
  // The empty string is a valid pointer, to the whole document. Otherwise it must start with '/',
  // and every '~' must be followed by 0 or 1, so "/a~2" fails.
  if (!s.empty() && s[0] != '/') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  }
  return true;
}

bool relative_json_pointer(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  // A non-negative integer without leading zeros comes first. "0#" and "2/a" pass, while "01/a"
  // and "#" fail.
  if (pos == 0 || (pos > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(pos);
  return rest == "#" || json_pointer(rest);
}

bool uuid(std::string_view s) {
  // 8-4-4-4-12 hex digits: dashes sit exactly at 8, 13, 18 and 23, and version or variant digits
  // are not checked.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// ---- URI templates (RFC 6570, level 4) ----

bool uri_template(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c == '{') {
      // An expression ends at the first '}'. Its body loses one leading operator character, then
      // must be a comma-separated list of varspecs.
      std::size_t close = s.find('}', pos);
      if (close == std::string_view::npos) return false;
      std::string_view expr = s.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      if (!expr.empty() && std::string_view("+#./;?&=,!@|").find(expr[0]) != std::string_view::npos) {
        expr.remove_prefix(1);
      }
      // variable-list: varspec *( "," varspec )
      std::size_t i = 0;
      for (;;) {
        std::size_t from = i;
        // `dot_ok` is true only right after a name character, so a name cannot start or end with
        // '.' or hold "..". An empty expression "{}" also fails.
        bool dot_ok = false;
        while (i < expr.size()) {
          char v = expr[i];
          if (is_alpha(v) || is_digit(v) || v == '_') {
            ++i;
            dot_ok = true;
          } else if (v == '%' && i + 2 < expr.size() && is_hex(expr[i + 1]) && is_hex(expr[i + 2])) {
            i += 3;
            dot_ok = true;
          } else if (v == '.' && dot_ok) {
            ++i;
            dot_ok = false;
          } else {
            break;
          }
        }
        if (i == from || !dot_ok) return false;
        if (i < expr.size() && expr[i] == '*') {
          ++i;
        } else if (i < expr.size() && expr[i] == ':') {
          ++i;
          std::size_t d = i;
          while (i < expr.size() && is_digit(expr[i]) && i - d < 4) ++i;
          if (i == d || expr[d] == '0') return false;
        }
        if (i == expr.size()) break;
        if (expr[i] != ',') return false;
        ++i;
      }
    } else if (c == '%') {
      if (pos + 2 >= s.size() || !is_hex(s[pos + 1]) || !is_hex(s[pos + 2])) return false;
      pos += 3;
    } else if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(s.data() + pos, s.data() + s.size());
      if (n == 0) return false;
      pos += n;
    } else {
      // Outside expressions, controls, space and the characters listed here are rejected, '}'
      // among them, so a stray closing brace fails.
      if (c <= 0x20 || c == 0x7F || std::string_view("\"'<>\\^`|}").find(static_cast<char>(c)) != std::string_view::npos) {
        return false;
      }
      ++pos;
    }
  }
  return true;
}

// Maps a recognizer's answer to Valid or Invalid. Only names no branch of `check_format` matches
// give Unknown.
FormatCheck verdict(bool valid) { return valid ? FormatCheck::Valid : FormatCheck::Invalid; }

}  // namespace

// The format name is matched exactly and case-sensitively. The email and URI families share one
// recognizer each, told apart by their flag.
FormatCheck check_format(std::string_view format, std::string_view text) {
  if (format == "date-time") return verdict(date_time(text));
  if (format == "date") return verdict(date(text));
  if (format == "time") return verdict(time(text));
  if (format == "duration") return verdict(duration(text));
  if (format == "email") return verdict(email(text, false));
  if (format == "idn-email") return verdict(email(text, true));
  if (format == "hostname") return verdict(hostname(text));
  if (format == "idn-hostname") return verdict(idna::idn_hostname(text));
  if (format == "ipv4") return verdict(ipv4(text));
  if (format == "ipv6") return verdict(ipv6(text));
  if (format == "uri") return verdict(UriReader(text, false).uri());
  if (format == "uri-reference") return verdict(UriReader(text, false).reference());
  if (format == "iri") return verdict(UriReader(text, true).uri());
  if (format == "iri-reference") return verdict(UriReader(text, true).reference());
  if (format == "uri-template") return verdict(uri_template(text));
  if (format == "uuid") return verdict(uuid(text));
  if (format == "regex") return verdict(Regex::is_valid(text));
  if (format == "json-pointer") return verdict(json_pointer(text));
  if (format == "relative-json-pointer") return verdict(relative_json_pointer(text));
  // Unrecognized names are not judged; the caller decides what Unknown means.
  return FormatCheck::Unknown;
}

}  // namespace velm::schema
