#include "shell/gtk/symbolic_icon.h"

#include <glib.h>

#include <cerrno>
#include <filesystem>

#include "shell/gtk/gobject_ptr.h"
#include "support/fs/fs.h"

namespace jorv::shell::gtk {

std::expected<std::unique_ptr<SymbolicIcon>, std::string> SymbolicIcon::create(
    std::string name, std::string_view svg) {
  if (!name.ends_with("-symbolic") || name.find('/') != std::string::npos) {
    return std::unexpected("invalid symbolic icon name: " + name);
  }
  // The runtime folder is the user's own and is emptied at logout, so a folder left behind by a
  // crash does not outlive the session.
  gchar_ptr folder(g_build_filename(g_get_user_runtime_dir(), "jorv-studio-icon-XXXXXX", nullptr));
  if (g_mkdtemp_full(folder.get(), 0700) == nullptr) return std::unexpected(fs::error_text(errno));
  std::filesystem::path file = std::filesystem::path(folder.get()) / (name + ".svg");
  if (auto written = fs::write_file(file, svg, 0600); !written) {
    (void)fs::remove_dir_all(folder.get());
    return std::unexpected(written.error());
  }
  return std::unique_ptr<SymbolicIcon>(new SymbolicIcon(std::move(name), folder.get()));
}

SymbolicIcon::~SymbolicIcon() { (void)fs::remove_dir_all(folder_); }

}  // namespace jorv::shell::gtk
