// Schema checks: a JSON Schema (draft-07, 2019-09 or 2020-12) compiled once, then run over documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/path.hpp"
#include "core/value.hpp"

namespace velm::schema {

// A schema that cannot be used: what is wrong, and where in the schema
// (`FILE#/json/pointer`, or the URI of a document a reference brought in).
struct SchemaFault {
  std::string location;
  std::string what;

  std::string message() const { return "invalid schema at " + location + ": " + what; }
};

// Evaluation went deeper than any sensible schema needs: a reference loop
// through dynamic references, or a schema applying itself thousands of times.
struct EvaluationTooDeep {
  std::string location;  // the keyword at which the limit was met
  std::string message() const {
    return "schema evaluation nests too deeply at " + location + " (a reference loop that never reaches a keyword?)";
  }
};

// One place where the document breaks the schema.
struct Violation {
  Path path;                    // of the offending value (of the object, for a missing property)
  std::string schema_location;  // of the failing keyword: `FILE#/properties/port/maximum`
  std::string message;          // what was expected and what was found
};

struct Report {
  std::vector<Violation> violations;  // in document order, at most Options::max_violations
  std::size_t total = 0;              // how many were found; more than violations.size() when capped
  bool valid() const noexcept { return total == 0; }
};

// Hands over the document an absolute URI (without fragment) names, when no
// loaded document declares it: nothing when the URI is unknown to it.
using Retriever = std::function<std::expected<std::optional<Value>, Error>(const std::string& uri)>;

struct Options {
  // `format` asserts instead of annotating: the formats velm knows are checked,
  // unknown ones pass.
  bool assert_formats = false;
  // Consulted after the embedded meta-schemas and before files: `file:` URIs
  // are read as JSON or TOML by their extension, any other URI is an error.
  Retriever retrieve;
  std::size_t max_violations = 10000;
  // The `$schema` URI assumed for a schema that names none; empty for 2020-12.
  std::string default_dialect;
};

struct Compiled;

// Runs `work` on a thread with the large stack that compiling and validating
// need, and waits for it; right here when this already is such a thread. Each
// call of a Validator does the same, so a caller making several calls in a row
// spares a thread for each by making them inside one of these. False when no
// such thread could be started (`work` did not run).
bool run_on_schema_stack(const std::function<void()>& work);

class Validator {
 public:
  // The schema in `path` (JSON or TOML, read as a layer is), whose relative
  // references name files beside it.
  static std::expected<Validator, Error> from_file(const std::string& path, const Options& options = {});
  // A schema given as a value: `name` is how its locations are written, and
  // `base_uri` (may be empty) what its relative references resolve against.
  // The validator keeps a copy of it, made outside any document arena.
  static std::expected<Validator, Error> from_value(const Value& schema, std::string name, std::string base_uri,
                                                    const Options& options = {});

  Validator(Validator&&) noexcept;
  Validator& operator=(Validator&&) noexcept;
  ~Validator();

  // The verdict alone, stopping at the first failure.
  std::expected<bool, Error> is_valid(const Value& doc) const;
  // Every violation. Its verdict is always is_valid's.
  std::expected<Report, Error> validate(const Value& doc) const;

 private:
  explicit Validator(std::unique_ptr<Compiled> compiled) noexcept;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace velm::schema
