#include "shell/gtk/symbolic_icon.h"

#include <glib.h>

#include <filesystem>

#include "support/fs/fs.h"

namespace jorv::shell::gtk {

namespace {

constexpr char kFolderPrefix[] = "jorv-studio-icon-";

// The folders of runs that were killed before they could remove theirs: in the runtime folder,
// and in the cache folder, which stands in for it in a session without one.
void remove_abandoned_folders() {
  const std::filesystem::path runtime = g_get_user_runtime_dir();
  const std::filesystem::path cache = g_get_user_cache_dir();
  fs::remove_unheld_private_dirs(runtime, kFolderPrefix);
  if (cache != runtime) fs::remove_unheld_private_dirs(cache, kFolderPrefix);
}

}  // namespace

std::expected<std::unique_ptr<SymbolicIcon>, std::string> SymbolicIcon::create(
    std::string name, std::string_view svg) {
  if (!name.ends_with("-symbolic") || name.find('/') != std::string::npos) {
    return std::unexpected("invalid symbolic icon name: " + name);
  }
  remove_abandoned_folders();
  // The runtime folder is the user's own and is emptied at logout. The folder stays locked while
  // this run holds it, so that the next start can tell it from one that a killed run left.
  auto folder = fs::make_private_dir(g_get_user_runtime_dir(), kFolderPrefix);
  if (!folder) return std::unexpected(folder.error());
  std::filesystem::path file = folder->path / (name + ".svg");
  if (auto written = fs::write_file(file, svg, 0600); !written) {
    fs::remove_private_dir(*folder);
    return std::unexpected(written.error());
  }
  return std::unique_ptr<SymbolicIcon>(new SymbolicIcon(std::move(name), std::move(*folder)));
}

SymbolicIcon::~SymbolicIcon() { fs::remove_private_dir(folder_); }

}  // namespace jorv::shell::gtk
