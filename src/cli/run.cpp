#include "cli/run.hpp"

namespace velm::cli {

int run_command_line(const std::vector<std::string>&) { return 0; }

}  // namespace velm::cli
