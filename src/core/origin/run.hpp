// A whole run of origins, from the inputs to the text --show-origin and
// --explain write, so that front ends only name the inputs and take the text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/interp/resolve.hpp"
#include "core/load.hpp"
#include "core/origin/origin.hpp"
#include "core/value.hpp"

namespace velm {

struct OriginJob {
  std::vector<std::string> files;  // as given; "-" is stdin
  std::optional<Format> input_format;
  std::vector<Value> set_layers;        // after the files, in order
  std::vector<std::string> set_names;   // "--set ARG", one per set layer
  OriginRequest request;
  bool show_origin = false;             // a line per leaf, before the explanations
  const Source* stdin_source = nullptr;  // stdin as a run already read it, for "-"
};

// Reads the files (recording where their keys stand), merges them and the set
// layers as a normal run would, with the same errors, and gives the report:
// what a check of the merged document needs to say where any value of it was
// set (OriginReport::origin_of). The set layers are taken from `job`.
std::expected<OriginReport, Error> trace_inputs(OriginJob& job, const EnvLookup& env,
                                                const std::function<void(std::string)>& doing = {});

// trace_inputs, and then the text --show-origin and --explain write: `write`
// takes it a block of about a megabyte at a time and returns false once
// nothing more should be made. The machine's second processor, when there is
// one, walks the first JSON text while the rest are read, and makes half of a
// large output. `doing` (when given) is told what the run turns to, for a
// report of exhausted memory.
std::expected<void, Error> write_origins(OriginJob job, const EnvLookup& env,
                                         const std::function<bool(std::string_view)>& write,
                                         const std::function<void(std::string)>& doing = {});

// The text of write_origins from a report trace_inputs gave, for a caller that
// looks at the traced document before the lines go out.
void write_traced_origins(OriginReport report, bool show_origin, const std::function<bool(std::string_view)>& write,
                          const std::function<void(std::string)>& doing = {});

}  // namespace velm
