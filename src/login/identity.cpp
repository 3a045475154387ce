#include "login/identity.h"

#include <sys/stat.h>

#include "login/data_dir.h"
#include "support/fs/fs.h"

namespace jorv::login {
namespace {

constexpr char kIdentityFile[] = "razur.json";
constexpr char kCatalogCacheFile[] = "void.json";

}  // namespace

std::expected<UserIdentity, std::string> read_user_identity(const shell::AppHandle& app) {
  auto dir = get_jorv_studio_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / kIdentityFile;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::string("razur.json not found"));
  auto text = fs::read_text(path);
  if (!text) return std::unexpected(text.error());
  return json::read<UserIdentity>(*text);
}

std::expected<UserIdentity, std::string> read_user_identity_command(const shell::AppHandle& app) {
  return read_user_identity(app);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  // The token must never be readable by others, not even for a moment, so the new file is
  // created with 0600 whatever the mask; a crash leaves the old identity or the new one.
  return fs::replace_file(path, bytes, 0600, fs::ModeRule::exact);
}

std::expected<void, std::string> save_user_identity_command(
    const shell::AppHandle& app, const SaveUserIdentityRequest& request) {
  auto dir = get_jorv_studio_dir(app);
  if (!dir) return std::unexpected(dir.error());
  UserIdentity identity{.user_id = request.userId, .email = request.email, .token = request.token};
  return write_private_file(*dir / kIdentityFile, json::write_pretty(identity));
}

std::expected<void, std::string> delete_user_identity_command(const shell::AppHandle& app) {
  auto dir = get_jorv_studio_dir(app);
  if (!dir) return std::unexpected(dir.error());
  for (const char* name : {kIdentityFile, kCatalogCacheFile}) {
    auto path = *dir / name;
    struct stat info;
    // A dangling link is still removed: the name is what must go.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (auto removed = fs::remove_file(path); !removed) return std::unexpected(removed.error());
  }
  return {};
}

}  // namespace jorv::login
