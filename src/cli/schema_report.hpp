// The report of a document that breaks its schema: each violation with its path, origin, schema location and message.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/path.hpp"
#include "core/schema/schema.hpp"
#include "core/value.hpp"

namespace velm::cli {

// The origin text of the value at a path of the final document ("" when it has none).
using OriginOf = std::function<std::string(const Path&)>;

// "error: ..." and the violations, at most `shown` of them, then how many more.
std::string schema_report_text(const schema::Report& report, const OriginOf& origin_of, std::size_t shown = 100);

}  // namespace velm::cli
