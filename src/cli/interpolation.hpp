// Help lines the command line appends to an interpolation error.
#pragma once

#include <string>

#include "core/interp/resolve.hpp"

namespace velm::cli {

// The help lines for `error`, each starting with a line feed, none at the end;
// empty when there is nothing to add.
std::string interpolation_hints(const InterpError& error);

}  // namespace velm::cli
