#pragma once
// The backend chosen at build time (CMake cache variable JORV_SHELL_BACKEND), for the program's
// start-up. Tests make the headless backend themselves.

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace jorv::shell {

// `args` are the process arguments, the program path first.
std::unique_ptr<Shell> create_backend(std::vector<std::string> args);

}  // namespace jorv::shell
