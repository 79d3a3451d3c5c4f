/*
 * Builds the stderr text of a failed schema check: a header with the total count, then each listed
 * violation's path, message, origin when known, and schema location, and finally a count of those
 * left out.
 */
#include "cli/schema_report.hpp"

#include <algorithm>

#include "core/origin/origin_path.hpp"
#include "core/visible.hpp"

namespace velm::cli {

std::string schema_report_text(const schema::Report& report, const OriginOf& origin_of, std::size_t shown) {
  std::string out = "error: the merged document does not match the schema: ";
  out += std::to_string(report.total) + (report.total == 1 ? " violation\n" : " violations\n");
  std::size_t count = 0;
  for (const schema::Violation& v : report.violations) {
    // The post-increment stops at the violation after the first `shown`, so 100 lists at most 100
    // and 0 lists none.
    if (count++ == shown) break;
    out += "  ";
    append_report_text(out, v.path.empty() ? std::string("(the document)") : origin_path(v.path));
    out += ": ";
    append_report_text(out, v.message);
    out += '\n';
    if (origin_of) {
      std::string origin = origin_of(v.path);
      if (!origin.empty()) {
        out += "    origin: ";
        append_report_text(out, origin);
        out += '\n';
      }
    }
    out += "    schema: ";
    append_report_text(out, v.schema_location);
    out += '\n';
  }
  // `total` may exceed the violations held: with total 250, 120 held and shown 100, listed is 100
  // and the tail reads "... and 150 more".
  const std::size_t listed = std::min(shown, report.violations.size());
  if (report.total > listed) {
    out += "  ... and " + std::to_string(report.total - listed) + " more\n";
  }
  return out;
}

}  // namespace velm::cli
