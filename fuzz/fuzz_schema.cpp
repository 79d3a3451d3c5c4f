// libFuzzer target: schema checks on arbitrary schemas and documents. The input is
// cut at its first NUL byte into a schema text and a document text, both JSON; the
// last byte chooses whether formats assert. A schema that compiles must give the
// same verdict from the verdict walk (which passes over branches of another type
// and stops at the first failure) and from the walk that collects violations
// (the plain one), and a refusal must come with at least one violation; running
// out of evaluation depth must happen to both or neither. Patterns and formats
// come from the inputs, so hostile ones are tried too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "core/schema/schema.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  auto schema = velm::read_json(input.substr(0, cut));
  auto doc = velm::read_json(input.substr(cut + 1));
  if (!schema || !doc) return 0;
  velm::schema::Options options;
  options.assert_formats = size > 0 && (data[size - 1] & 1) != 0;
  options.max_violations = 64;
  auto validator = velm::schema::Validator::from_value(*schema, "schema.json", "", options);
  if (!validator) {
    if (validator.error().message().empty()) fault("a refused schema without a message");
    return 0;
  }
  auto verdict = validator->is_valid(*doc);
  auto report = validator->validate(*doc);
  if (verdict.has_value() != report.has_value()) fault("one walk ran out of depth and the other did not");
  if (!verdict) return 0;
  if (*verdict != report->valid()) fault("the verdict walk and the collecting walk disagree");
  if (!*verdict && report->violations.empty()) fault("a refusal without a violation");
  if (report->violations.size() > report->total) fault("more violations kept than counted");
  return 0;
}
