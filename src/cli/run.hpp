// The `velm` command line: from raw arguments to the exit status.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/load.hpp"
#include "core/path.hpp"

namespace velm::cli {

// How a run ended. `end_process` is false only for a successful run, which returns
// to its caller; every other outcome (help, version, argument errors, failures)
// ends the process with `status`.
struct RunOutcome {
  int status;
  bool end_process;
  // Set when the run could not tell the user how it ended (its report to stderr
  // failed): the caller raises it as an internal fault instead of ending.
  const char* fault = nullptr;
};

// Runs the command on `args` (the first is the program path, of which only the
// final component is used). Output goes to file descriptors 1 and 2; nothing
// reaches stdout unless the whole text is ready.
RunOutcome run_command_line(const std::vector<std::string>& args);

std::expected<Format, Error> choose_output_format(std::optional<Format> format, const std::vector<Layer>& layers);
Error attach_hint(Error error);
Error attach_set_hint(const PathError& error);
// Writes "error: ..." and one "  caused by: ..." line per cause to stderr; returns 1.
int report_failure(const Error& error);

}  // namespace velm::cli
