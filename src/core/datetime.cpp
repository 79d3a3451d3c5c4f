/*
 * Parses TOML date-times from the start of a text and writes them back as canonical text. A
 * Scanner either fills DatetimeParts and returns the bytes it consumed, or fills a DatetimeFault
 * and returns 0. is_valid_datetime and canonical_datetime both call scan_datetime and accept only
 * a scan that spans the whole text. canonical_datetime then renders the parts through
 * append_canonical and write_canonical. Fault texts are looked up by code in kFaultTexts, so that
 * table's rows must follow the order of DatetimeFault::Code.
 */
#include "core/datetime.hpp"

namespace velm {

namespace {

// One row per fault code. The four day rows must run from 28 to 31, because date_first picks its
// code as Day28 plus (last - 28).
struct FaultText {
  const char* part;
  const char* expected;
};

// Indexed by DatetimeFault::Code.
constexpr FaultText kFaultTexts[] = {
    {"year", "four-digit year"},
    {"date", "`-`"},
    {"month", "month between 01 and 12"},
    {"day", "day between 01 and 28"},
    {"day", "day between 01 and 29"},
    {"day", "day between 01 and 30"},
    {"day", "day between 01 and 31"},
    {"hour", "hour between 00 and 23"},
    {"time", "`:`"},
    {"minute", "minute between 00 and 59"},
    {"second", "second between 00 and 60"},
    {"fraction", "digit after `.`"},
    {"offset hour", "offset hour between 00 and 23"},
    {"offset", "`:`"},
    {"offset minute", "offset minute between 00 and 59"},
};

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_leap(unsigned year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must already be checked to lie in 1..12, or kDays is read out of range. For example,
// 1900 is not a leap year (it divides by 100 but not by 400), so its February has 28 days, while
// 2000 has 29.
unsigned days_in_month(unsigned year, unsigned month) noexcept {
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Scans one date-time; every method returns false after filling in the fault.
class Scanner {
 public:
  Scanner(std::string_view text, DatetimeParts& parts, DatetimeFault& fault)
      : s_(text.data()), n_(text.size()), parts_(parts), fault_(fault) {}

  // The form is chosen from a fixed prefix: four digits and '-' mean a date, two digits and ':'
  // mean a local time, and anything else faults as Year at offset 0. Parts are reset first so that
  // fields a kind lacks stay zero.
  std::size_t run() {
    parts_ = DatetimeParts{};
    if (n_ >= 5 && is_digit(s_[0]) && is_digit(s_[1]) && is_digit(s_[2]) && is_digit(s_[3]) &&
        s_[4] == '-') {
      return date_first();
    }
    if (n_ >= 3 && is_digit(s_[0]) && is_digit(s_[1]) && s_[2] == ':') {
      parts_.kind = DatetimeParts::Kind::LocalTime;
      std::size_t pos = 0;
      // A valid time spans at least five bytes, so 0 can only mean failure.
      return time(pos) ? pos : 0;
    }
    return fail(DatetimeFault::Code::Year, 0);
  }

 private:
  // The fault's length counts up to two digits found at `at`, and is at least 1. For "2024-1x-01",
  // Month at 5 sees only '1', giving length 1. For "2024-13-01" it gives length 2.
  std::size_t fail(DatetimeFault::Code code, std::size_t at) {
    std::size_t len = 0;
    while (len < 2 && at + len < n_ && is_digit(s_[at + len])) ++len;
    fault_ = DatetimeFault{code, at, len == 0 ? 1 : len};
    return 0;
  }

  // Two digits at `at` as a number, or -1.
  int two_digits(std::size_t at) const noexcept {
    if (at + 1 >= n_ || !is_digit(s_[at]) || !is_digit(s_[at + 1])) return -1;
    return (s_[at] - '0') * 10 + (s_[at + 1] - '0');
  }

  std::size_t date_first() {
    using Code = DatetimeFault::Code;
    // The prefix check in run already guaranteed four digits here, so any year from 0000 to 9999
    // passes.
    parts_.year = static_cast<std::uint16_t>((s_[0] - '0') * 1000 + (s_[1] - '0') * 100 +
                                             (s_[2] - '0') * 10 + (s_[3] - '0'));
    int month = two_digits(5);
    if (month < 1 || month > 12) return fail(Code::Month, 5);
    if (7 >= n_ || s_[7] != '-') return fail(Code::DateSeparator, 7);
    int day = two_digits(8);
    unsigned last = days_in_month(parts_.year, static_cast<unsigned>(month));
    if (day < 1 || static_cast<unsigned>(day) > last) {
      // The fault names the month's own range: April has last = 30, so the code is Day28 + 2 =
      // Day30.
      return fail(static_cast<Code>(static_cast<int>(Code::Day28) + (last - 28)), 8);
    }
    parts_.month = static_cast<std::uint8_t>(month);
    parts_.day = static_cast<std::uint8_t>(day);
    parts_.kind = DatetimeParts::Kind::LocalDate;

    std::size_t pos = 10;
    if (pos >= n_) return pos;
    char sep = s_[pos];
    // A space counts as a separator only when a digit follows it. So "2024-01-01 x" stays a local
    // date that ends at 10, and the caller decides about the rest.
    bool has_time = sep == 'T' || sep == 't' || (sep == ' ' && pos + 1 < n_ && is_digit(s_[pos + 1]));
    if (!has_time) return pos;
    ++pos;
    parts_.kind = DatetimeParts::Kind::LocalDateTime;
    if (!time(pos)) return 0;
    if (pos >= n_) return pos;
    char c = s_[pos];
    if (c == 'Z' || c == 'z') {
      parts_.kind = DatetimeParts::Kind::OffsetDateTime;
      parts_.utc = true;
      return pos + 1;
    }
    // Any other character ends the scan without an offset, leaving a local date-time.
    if (c != '+' && c != '-') return pos;
    parts_.kind = DatetimeParts::Kind::OffsetDateTime;
    int hours = two_digits(pos + 1);
    if (hours < 0 || hours > 23) return fail(Code::OffsetHour, pos + 1);
    if (pos + 3 >= n_ || s_[pos + 3] != ':') return fail(Code::OffsetSeparator, pos + 3);
    int minutes = two_digits(pos + 4);
    if (minutes < 0 || minutes > 59) return fail(Code::OffsetMinute, pos + 4);
    int total = hours * 60 + minutes;
    // "-00:00" and "+00:00" both store 0, so both are written back as "+00:00".
    parts_.offset_minutes = static_cast<std::int16_t>(c == '-' ? -total : total);
    // The sign, hh, ':' and mm take six bytes.
    return pos + 6;
  }

  // hh:mm[:ss[.fraction]] at `pos`; advances `pos` past it.
  bool time(std::size_t& pos) {
    using Code = DatetimeFault::Code;
    int hour = two_digits(pos);
    if (hour < 0 || hour > 23) return fail(Code::Hour, pos), false;
    if (pos + 2 >= n_ || s_[pos + 2] != ':') return fail(Code::TimeSeparator, pos + 2), false;
    int minute = two_digits(pos + 3);
    if (minute < 0 || minute > 59) return fail(Code::Minute, pos + 3), false;
    parts_.hour = static_cast<std::uint8_t>(hour);
    parts_.minute = static_cast<std::uint8_t>(minute);
    pos += 5;
    // Seconds are optional, so a time that stops after the minutes is complete.
    if (pos >= n_ || s_[pos] != ':') return true;
    // 60 is a leap second; which minutes may carry one is not knowable here.
    int second = two_digits(pos + 1);
    if (second < 0 || second > 60) return fail(Code::Second, pos + 1), false;
    parts_.second = static_cast<std::uint8_t>(second);
    parts_.has_seconds = true;
    pos += 3;
    if (pos >= n_ || s_[pos] != '.') return true;
    ++pos;
    // A '.' must be followed by at least one digit.
    if (pos >= n_ || !is_digit(s_[pos])) return fail(Code::Fraction, pos), false;
    std::uint32_t nanos = 0;
    int digits = 0;
    // Digits past the ninth are consumed but dropped, so the value is truncated, not rounded.
    for (; pos < n_ && is_digit(s_[pos]); ++pos) {
      if (digits < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(s_[pos] - '0');
        ++digits;
      }
    }
    // This pads the value to nanoseconds: ".5" gives 5, then 5 × 10^8 = 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
    parts_.nanosecond = nanos;
    parts_.has_fraction = true;
    return true;
  }

  const char* s_;
  std::size_t n_;
  DatetimeParts& parts_;
  DatetimeFault& fault_;
};

// v must be below 100 to fit in two digits.
inline void put2(char* p, unsigned v) noexcept {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

const char* DatetimeFault::part() const noexcept {
  return kFaultTexts[static_cast<std::size_t>(code)].part;
}

const char* DatetimeFault::expected() const noexcept {
  return kFaultTexts[static_cast<std::size_t>(code)].expected;
}

std::size_t scan_datetime(std::string_view text, DatetimeParts& parts,
                          DatetimeFault& fault) noexcept {
  return Scanner(text, parts, fault).run();
}

char* write_canonical(char* out, const DatetimeParts& parts) noexcept {
  char* p = out;
  if (parts.has_date()) {
    unsigned y = parts.year;
    // The year is split into digits: 2024 gives '2', '0', then put2(24).
    p[0] = static_cast<char>('0' + y / 1000);
    p[1] = static_cast<char>('0' + y / 100 % 10);
    put2(p + 2, y % 100);
    p[4] = '-';
    put2(p + 5, parts.month);
    p[7] = '-';
    put2(p + 8, parts.day);
    p += 10;
    if (parts.has_time()) *p++ = 'T';
  }
  if (parts.has_time()) {
    put2(p, parts.hour);
    p[2] = ':';
    put2(p + 3, parts.minute);
    p += 5;
    // A fraction forces the seconds to be written, because a fraction cannot stand without them.
    if (parts.has_seconds || parts.has_fraction) {
      *p++ = ':';
      put2(p, parts.second);
      p += 2;
    }
    if (parts.has_fraction) {
      *p++ = '.';
      std::uint32_t nanos = parts.nanosecond;
      if (nanos == 0) {
        *p++ = '0';
      } else {
        char digits[9];
        // All nine digits are written with leading zeros, then trailing zeros are trimmed: 1000
        // becomes "000001000", then "000001".
        for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
        int len = 9;
        while (digits[len - 1] == '0') --len;
        for (int i = 0; i < len; ++i) *p++ = digits[i];
      }
    }
    if (parts.kind == DatetimeParts::Kind::OffsetDateTime) {
      if (parts.utc) {
        *p++ = 'Z';
      } else {
        int total = parts.offset_minutes;
        *p++ = total < 0 ? '-' : '+';
        if (total < 0) total = -total;
        put2(p, static_cast<unsigned>(total / 60));
        p[2] = ':';
        put2(p + 3, static_cast<unsigned>(total % 60));
        p += 5;
      }
    }
  }
  return p;
}

void append_canonical(std::string& out, const DatetimeParts& parts) {
  char buf[kMaxCanonicalDatetime];
  // The buffer gets no terminating null; the returned end pointer gives the length.
  out.append(buf, write_canonical(buf, parts));
}

bool is_valid_datetime(std::string_view text) noexcept {
  DatetimeParts parts;
  DatetimeFault fault;
  // Without the emptiness check, an empty text would scan to 0 bytes, equal its size, and be
  // accepted.
  return !text.empty() && scan_datetime(text, parts, fault) == text.size();
}

std::optional<std::string> canonical_datetime(std::string_view text) {
  DatetimeParts parts;
  DatetimeFault fault;
  std::size_t len = scan_datetime(text, parts, fault);
  // len == 0 rejects both a failed scan and an empty text.
  if (len == 0 || len != text.size()) return std::nullopt;
  std::string out;
  append_canonical(out, parts);
  return out;
}

}  // namespace velm
