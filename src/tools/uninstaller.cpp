#include "tools/uninstaller.h"

#include <sys/stat.h>

#include "support/fs/fs.h"
#include "tools/catalog.h"
#include "tools/locations.h"

namespace jorv::tools {

std::expected<void, std::string> remove_aex(const std::filesystem::path& path) {
  return fs::remove_file(path);
}

std::expected<void, std::string> uninstall_tool(const shell::AppHandle& app,
                                                std::string_view prefix) {
  const auto name = get_tool_name_by_prefix(app, prefix);
  if (!name) return std::unexpected("Unknown extension prefix: " + std::string(prefix));
  const auto cep = get_cep_extension_path(*name);
  if (!cep) return std::unexpected(cep.error());
  // A copy that a crashed installation left set aside counts as installed, and its leftovers go.
  fs::recover_leftovers(*cep);
  if (const auto bundle = get_plugin_install_path(*name + ".plugin"); bundle) {
    fs::recover_leftovers(*bundle);
  }
  struct stat st {};
  if (::stat(cep->c_str(), &st) == 0) {
    // Links inside (or in place of) the folder go themselves; their targets stay.
    return fs::remove_dir_all(*cep);
  }
  const auto bundle = get_plugin_install_path(*name + ".plugin");
  if (!bundle) return std::unexpected(bundle.error());
  if (::stat(bundle->c_str(), &st) != 0) {
    // The installer places a single plug-in file under the tool's name and ".aex"; it goes
    // too, though it carries no version to report. A link in its place goes itself.
    const auto aex = get_plugin_install_path(*name + ".aex");
    if (!aex) return std::unexpected(aex.error());
    if (::stat(aex->c_str(), &st) == 0) return remove_aex(*aex);
    return std::unexpected("No installation found for: " + std::string(prefix));
  }
  if (S_ISDIR(st.st_mode)) return fs::remove_dir_all(*bundle);
  return remove_aex(*bundle);
}

}  // namespace jorv::tools
