// The JSON Schema Test Suite, run as data: every case of drafts 7, 2019-09 and 2020-12 must get its
// verdict; the optional ones are counted and reported. The suite is not part of this repository:
// VELM_JSON_SCHEMA_TEST_DIR names its root (tests/ and remotes/), and without it these tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/schema/schema.hpp"
#include "suite_support.hpp"

namespace velm::schema {
namespace {

// The suite's folder with a slash at the end, or an empty text when none is given.
const std::string& suite_dir() {
  // Computed once, on the first call, and then shared by every test and by retrieve; the existing
  // comment says it ends in a slash, so the concatenations below add none.
  static const std::string dir = test::suite_dir_from("VELM_JSON_SCHEMA_TEST_DIR");
  return dir;
}

using test::read_bytes;

// The suite's remote documents are served from remotes/, as its harness asks.
std::expected<std::optional<Value>, Error> retrieve(const std::string& uri) {
  // Any URI outside this prefix, or naming no regular file under remotes/, gets an empty optional
  // rather than an error.
  constexpr std::string_view kServer = "http://localhost:1234/";
  if (!uri.starts_with(kServer)) return std::nullopt;
  std::string path = suite_dir() + "remotes/" + uri.substr(kServer.size());
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  auto doc = read_json(read_bytes(path));
  // A file that exists but is not JSON becomes an Error carrying the JSON reader's message.
  if (!doc) return std::unexpected(Error(doc.error().message()));
  return std::optional<Value>(std::move(*doc));
}

// total counts every case run, including those whose schema was refused; passed counts only cases
// that clear every check; failures holds one line for each case that did not.
struct Tally {
  std::size_t passed = 0, total = 0;
  std::vector<std::string> failures;
};

// Runs every case of one file; a schema that does not compile fails all its cases.
void run_file(const std::string& path, const std::string& dialect, bool formats, Tally& tally) {
  // ASSERT_TRUE inside a void helper returns only from run_file, so an unreadable file marks the
  // test failed and skips that file, while later files still run.
  auto doc = read_json(read_bytes(path));
  ASSERT_TRUE(doc.has_value()) << path;
  for (const Value& group : doc->as_array()) {
    const Object& g = group.as_object();
    std::string description(g.find("description")->as_text());
    // The options are rebuilt for each group, and formats are asserted only when the caller asks
    // for it.
    Options options;
    options.retrieve = retrieve;
    options.default_dialect = dialect;
    options.assert_formats = formats;
    // Compiled once per group and shared by all its tests; a refusal is kept so that each of its
    // cases can report it.
    auto validator = Validator::from_value(*g.find("schema"), "schema", "", options);
    for (const Value& test : g.find("tests")->as_array()) {
      const Object& t = test.as_object();
      bool expected = t.find("valid")->as_bool();
      // Strips the suite root so the label starts at tests/, as in "tests/draft7/type.json: group:
      // case".
      std::string what = path.substr(suite_dir().size()) + ": " + description + ": " +
                         std::string(t.find("description")->as_text());
      // Counted before any check, so cases of a refused schema still count toward the total.
      ++tally.total;
      if (!validator) {
        tally.failures.push_back(what + " (schema refused: " + validator.error().message() + ")");
        continue;
      }
      // Both the plain verdict and the collecting report are computed on the same data so that
      // they can be compared below.
      auto verdict = validator->is_valid(*t.find("data"));
      auto report = validator->validate(*t.find("data"));
      if (!verdict || !report) {
        // When both calls fail, the verdict's error is the one reported.
        tally.failures.push_back(what + " (error: " + (!verdict ? verdict.error() : report.error()).message() + ")");
        continue;
      }
      if (*verdict != expected) {
        // "(refused)" means the data was expected to be valid but was rejected; "(accepted)" means
        // the reverse.
        tally.failures.push_back(what + (expected ? " (refused)" : " (accepted)"));
        continue;
      }
      // The collecting walk agrees with the verdict, and explains a refusal.
      if (report->valid() != *verdict || (!expected && report->violations.empty())) {
        tally.failures.push_back(what + " (the report disagrees with the verdict)");
        continue;
      }
      ++tally.passed;
    }
  }
}

// Lists the .json regular files under dir as forward-slash paths, sorted; a missing directory
// gives an empty list.
std::vector<std::string> json_files(const std::string& dir, bool recursive) {
  std::vector<std::string> out;
  if (!std::filesystem::is_directory(dir)) return out;
  auto add = [&](const std::filesystem::directory_entry& e) {
    // generic_string uses forward slashes on every platform, which the "/format/" test in
    // OptionalCasesAreCounted relies on.
    if (e.is_regular_file() && e.path().extension() == ".json") out.push_back(e.path().generic_string());
  };
  if (recursive) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) add(e);
  } else {
    for (const auto& e : std::filesystem::directory_iterator(dir)) add(e);
  }
  // Sorting fixes the run order, which directory iteration does not guarantee.
  std::sort(out.begin(), out.end());
  return out;
}

// folder is the directory under tests/; dialect is the default $schema URI passed to the
// validator.
struct Draft {
  const char* folder;
  const char* dialect;
};

class SchemaSuite : public ::testing::TestWithParam<Draft> {};

TEST_P(SchemaSuite, RequiredCasesAllPass) {
  // Both tests skip, rather than fail, when the suite root is not configured.
  if (suite_dir().empty()) GTEST_SKIP() << "VELM_JSON_SCHEMA_TEST_DIR is not set: the JSON Schema Test Suite is not run";
  const Draft& draft = GetParam();
  Tally tally;
  // The listing does not recurse, so the optional/ subdirectory is left to the other test.
  for (const std::string& file : json_files(suite_dir() + "tests/" + draft.folder, false)) {
    run_file(file, draft.dialect, false, tally);
  }
  std::cout << "[ suite    ] " << draft.folder << " required: " << tally.passed << " of " << tally.total << " passed\n";
  // Guards against a wrong folder, where zero cases would otherwise pass with no failures.
  EXPECT_GT(tally.total, 0u);
  // Each failed case is added as its own nonfatal failure, so one run lists all of them.
  for (const std::string& f : tally.failures) ADD_FAILURE() << f;
}

TEST_P(SchemaSuite, OptionalCasesAreCounted) {
  if (suite_dir().empty()) GTEST_SKIP() << "VELM_JSON_SCHEMA_TEST_DIR is not set: the JSON Schema Test Suite is not run";
  const Draft& draft = GetParam();
  Tally tally;
  const std::string optional = suite_dir() + "tests/" + draft.folder + "/optional";
  for (const std::string& file : json_files(optional, true)) {
    // Formats are asserted only for files whose path contains a format directory; all other
    // optional files run with format assertion off.
    run_file(file, draft.dialect, file.find("/format/") != std::string::npos, tally);
  }
  // Nothing here is an expectation, so failures in optional cases never fail the test.
  std::cout << "[ suite    ] " << draft.folder << " optional: " << tally.passed << " of " << tally.total << " passed\n";
  // The failed optional cases are listed only when this environment variable is set, whatever its
  // value.
  if (std::getenv("VELM_JSON_SCHEMA_SHOW_OPTIONAL") != nullptr) {
    for (const std::string& f : tally.failures) std::cout << "  not passed: " << f << "\n";
  }
}

// Each draft runs both tests, with the folder and dialect given here.
INSTANTIATE_TEST_SUITE_P(Drafts, SchemaSuite,
                         ::testing::Values(Draft{"draft7", "http://json-schema.org/draft-07/schema#"},
                                           Draft{"draft2019-09", "https://json-schema.org/draft/2019-09/schema"},
                                           Draft{"draft2020-12", "https://json-schema.org/draft/2020-12/schema"}),
                         [](const ::testing::TestParamInfo<Draft>& info) {
                           std::string name;
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so "draft2019-09" becomes "draft2019_09".
                           for (const char* p = info.param.folder; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace velm::schema
