/*
 * Builds data paths from environment variables and text alone, without looking at the disk, so a
 * returned folder may not exist.
 */
#include "support/fs/user_dirs.h"

#include <cstdlib>

namespace jorv::fs {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value starts with its NUL, so it counts as unset.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> user_data_home() {
#if defined(__APPLE__)
  const auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
#else
  // A relative XDG_DATA_HOME falls through to HOME.
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return data_home;
  const auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
#endif
}

std::filesystem::path studio_data_dir(const std::filesystem::path& data_home) {
  return data_home / "Jorv Studio" / "App";
}

}  // namespace jorv::fs
