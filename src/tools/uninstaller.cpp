#include "tools/uninstaller.h"

#include <sys/stat.h>

#include "support/fs/fs.h"
#include "tools/catalog.h"
#include "tools/leftovers.h"
#include "tools/locations.h"
#include "tools/removable.h"

namespace jorv::tools {

std::expected<void, std::string> remove_aex(const std::filesystem::path& path) {
  return fs::remove_file(path);
}

namespace {

// What the removal would have to leave (a drive mounted inside, an immutable file) is looked for
// first: the tool then stays installed as it was, and nothing hidden is left beside it.
std::expected<void, std::string> remove_tool_folder(const std::filesystem::path& place) {
  if (auto checked = check_tool_removable(place, ToolChange::uninstall); !checked) return checked;
  return fs::remove_dir_through_aside(place);
}

}  // namespace

std::expected<void, std::string> uninstall_tool(const shell::AppHandle& app,
                                                std::string_view prefix) {
  const auto name = get_tool_name_by_prefix(app, prefix);
  if (!name) return std::unexpected("Unknown extension prefix: " + std::string(prefix));
  const auto cep = get_cep_extension_path(*name);
  if (!cep) return std::unexpected(cep.error());
  // A copy that a crashed installation left set aside counts as installed; the rest of what
  // killed runs left goes, a removal cut short among it.
  recover_tool_leftovers();
  fs::recover_leftovers(*cep);
  if (const auto bundle = get_plugin_install_path(*name + ".plugin"); bundle) {
    fs::recover_leftovers(*bundle);
  }
  // Folders leave the place where After Effects looks in one step, before they are emptied, so
  // that an uninstallation cut short leaves no half of a tool there. Links inside (or in place
  // of) the folder go themselves; their targets stay.
  struct stat st {};
  if (::stat(cep->c_str(), &st) == 0) return remove_tool_folder(*cep);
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
  if (S_ISDIR(st.st_mode)) return remove_tool_folder(*bundle);
  return remove_aex(*bundle);
}

}  // namespace jorv::tools
