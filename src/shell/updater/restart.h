#pragma once
// Starting the program again, as "plugin:process|restart" and an installed update need it.
//
// Thread safety: `current_executable` and `current_arguments` from any thread; `restart_program`
// replaces the whole process, so the caller finishes its own clean-up first.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace jorv::shell::updater {

// The file the program runs from: the AppImage when run as one, else the executable itself. After
// an update has replaced that file, the path names the new program.
std::filesystem::path current_executable();

// The program's own command line, the program name first.
std::vector<std::string> current_arguments();

// Replaces the running process by `executable` started with `args` (args[0] being the program
// name). Returns only on failure.
std::expected<void, std::string> restart_program(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& args);

}  // namespace jorv::shell::updater
