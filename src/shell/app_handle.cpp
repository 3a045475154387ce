/*
 * Joins the user data folder and the identifier, or gives a fixed message when no such folder is
 * found.
 */
#include "shell/app_handle.h"

#include "support/fs/user_dirs.h"

namespace jorv::shell {

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  auto data_home = fs::user_data_home();
  if (!data_home) return std::unexpected("unknown path: the home folder could not be found");
  return *data_home / identifier_;
}

}  // namespace jorv::shell
