// The `velm` command line: from raw arguments to the exit status.
#pragma once

#include <string>
#include <vector>

namespace velm::cli {

// Runs the command on `args` (the first is the program path) and returns the exit
// status: 0 success, 1 run failure, 2 argument error. Output goes to file
// descriptors 1 and 2; nothing reaches stdout unless the whole text is ready.
int run_command_line(const std::vector<std::string>& args);

}  // namespace velm::cli
