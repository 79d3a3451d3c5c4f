// The Unicode general categories as code point ranges, for \p{...} in regular expressions.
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

}  // namespace velm::schema::unicode
