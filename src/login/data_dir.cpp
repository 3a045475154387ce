#include "login/data_dir.h"

#include <optional>
#include <string>

#include "support/fs/fs.h"
#include "support/fs/user_dirs.h"

namespace jorv::login {

namespace {

// The parent by components, as "/a/b/" has the parent "/a"; the root and the empty path have
// none.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path trimmed(text);
  if (!trimmed.has_relative_path()) return std::nullopt;
  return trimmed.parent_path();
}

}  // namespace

std::expected<std::filesystem::path, std::string> get_jorv_studio_dir(const shell::AppHandle& app) {
  auto app_dir = app.app_data_dir();
  if (!app_dir) return std::unexpected(app_dir.error());
  auto parent = parent_of(*app_dir);
  if (!parent) return std::unexpected(std::string("Could not get parent of app data dir"));
  auto dir = fs::studio_data_dir(*parent);
  if (auto made = fs::create_dir_all(dir); !made) return std::unexpected(made.error());
  return dir;
}

}  // namespace jorv::login
