#include "core/schema/format.hpp"

#include "core/schema/regex.hpp"

namespace velm::schema {

FormatCheck check_format(std::string_view format, std::string_view text) {
  if (format == "regex") return Regex::compile(text) ? FormatCheck::Valid : FormatCheck::Invalid;
  return FormatCheck::Unknown;
}

}  // namespace velm::schema
