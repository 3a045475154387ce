#pragma once
// Where the platform keeps this user's data, and the program's data directory in it: found alike
// by the window's start and by the panel bridge, which must not depend on the start.
//
// Thread safety: reads the environment only; callable from any thread while nobody changes it.

#include <filesystem>
#include <optional>

namespace jorv::fs {

// The environment variable `name` as a path when it is absolute; relative values do not count, as
// the XDG base-directory rules ask.
std::optional<std::filesystem::path> absolute_env(const char* name);

// The folder of this user's application data: $XDG_DATA_HOME, else ~/.local/share (on macOS
// ~/Library/Application Support). Nothing when no home folder can be found.
std::optional<std::filesystem::path> user_data_home();

// The program's data directory inside `data_home` (the folder of this user's application data):
// "Jorv Studio", then "App". Not created.
std::filesystem::path studio_data_dir(const std::filesystem::path& data_home);

}  // namespace jorv::fs
