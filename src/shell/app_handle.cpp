#include "shell/app_handle.h"

#include <cstdlib>
#include <optional>

namespace jorv::shell {

namespace {

// Only absolute values count, as the XDG base-directory rules ask.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
#if defined(__APPLE__)
  auto home = absolute_env("HOME");
  if (!home) return std::unexpected("unknown path: the home folder could not be found");
  return *home / "Library" / "Application Support" / identifier_;
#else
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return *data_home / identifier_;
  auto home = absolute_env("HOME");
  if (!home) return std::unexpected("unknown path: the home folder could not be found");
  return *home / ".local" / "share" / identifier_;
#endif
}

}  // namespace jorv::shell
