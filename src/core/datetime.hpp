// TOML date-times: the one parser that validates them and the canonical text every stage stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

// A parsed date-time of one of the four TOML kinds. Fields a kind does not have are zero.
struct DatetimeParts {
  enum class Kind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
  Kind kind = Kind::LocalDate;
  bool has_seconds = false;   // the source wrote seconds (or a fraction)
  bool has_fraction = false;  // the source wrote a fraction of a second
  bool utc = false;           // the offset was written Z or z
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0;
  std::uint8_t hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;  // digits past the ninth are dropped
  std::int16_t offset_minutes = 0;  // numeric offsets; -00:00 is kept as 0

  bool has_date() const noexcept { return kind != Kind::LocalTime; }
  bool has_time() const noexcept { return kind != Kind::LocalDate; }
};

// Why a date-time text was refused: the part at fault and where it starts.
struct DatetimeFault {
  enum class Code : std::uint8_t {
    Year,
    DateSeparator,
    Month,
    Day28,
    Day29,
    Day30,
    Day31,
    Hour,
    TimeSeparator,
    Minute,
    Second,
    Fraction,
    OffsetHour,
    OffsetSeparator,
    OffsetMinute,
  };
  Code code = Code::Year;
  std::size_t offset = 0;  // bytes from the start of the scanned text
  std::size_t length = 1;  // bytes of the faulty part that are present (at least 1)

  // "invalid month", and what the part must be: "month between 01 and 12".
  const char* part() const noexcept;
  const char* expected() const noexcept;
};

// Reads the longest date-time at the start of `text`. Returns the number of bytes
// it spans, or 0 with `fault` filled in when the text does not begin with a valid
// date-time. A date followed by a space and a digit must continue with a time;
// a date followed by anything else is a local date.
std::size_t scan_datetime(std::string_view text, DatetimeParts& parts,
                          DatetimeFault& fault) noexcept;

// The canonical text: date and time joined by T, seconds only when the source
// had them, the fraction as up to nine digits without trailing zeros ("0" when
// zero), the offset as Z or +hh:mm. write_canonical needs room for
// kMaxCanonicalDatetime bytes at `out` and returns the end of what it wrote.
inline constexpr std::size_t kMaxCanonicalDatetime = 35;  // 2000-01-01T00:00:00.123456789+00:00
char* write_canonical(char* out, const DatetimeParts& parts) noexcept;
void append_canonical(std::string& out, const DatetimeParts& parts);

// The canonical text of `text`, or nothing when `text` is not exactly one valid
// TOML date-time.
std::optional<std::string> canonical_datetime(std::string_view text);
// Whether `text` is exactly one valid TOML date-time; allocates nothing.
bool is_valid_datetime(std::string_view text) noexcept;

}  // namespace velm
