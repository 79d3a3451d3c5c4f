// Unicode data as code point ranges: general categories for \p{...} in regular expressions, and the
// code points of internationalised host names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velm::schema::unicode {

struct CodeRange {
  std::uint32_t first, last;  // inclusive
};

// One two-letter category ("Lu", "Nd", "Cn", ...) and its sorted, disjoint ranges.
struct CategoryTable {
  const char* name;
  const CodeRange* ranges;
  std::size_t count;
};

extern const CategoryTable kCategories[];  // sorted by name
extern const std::size_t kCategoryCount;
extern const char kUnicodeVersion[];

// Code points a U-label may hold, sorted: `context` 0 for any place, 1 for the
// joiners and 2 for the characters that rules on their neighbours admit.
struct IdnaRange {
  std::uint32_t first, last;
  std::uint8_t context;
};
extern const IdnaRange kIdnaAllowed[];
extern const std::size_t kIdnaAllowedCount;

// Code points of canonical combining class 9 (Virama), sorted.
extern const std::uint32_t kViramas[];
extern const std::size_t kViramaCount;

}  // namespace velm::schema::unicode
