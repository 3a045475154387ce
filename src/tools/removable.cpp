/*
 * Looks for an entry that would survive a removal of the tool's folder and turns it into a refusal
 * that names the entry, the cause and the remedy.
 */
#include "tools/removable.h"

#include <sys/stat.h>

#include <cerrno>

#include "support/fs/fs.h"

namespace jorv::tools {

std::expected<void, std::string> check_tool_removable(const std::filesystem::path& place,
                                                      ToolChange change) {
  struct stat st {};
  // lstat does not follow a link, so a dangling link at `place` is still examined. Errors other
  // than ENOENT do not count as a missing place.
  if (::lstat(place.c_str(), &st) != 0 && errno == ENOENT) return {};
  const auto found = fs::find_unremovable(place);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  const std::string verb = change == ToolChange::update ? "update" : "uninstall";
  const std::string where = (*found)->path == place ? "" : " inside the tool's folder";
  const std::string path = (*found)->path.string();
  if ((*found)->why == fs::Obstacle::mount) {
    return std::unexpected("Nothing was changed: a file system is mounted at " + path + where +
                           ". Unmount it before you " + verb + " the tool");
  }
  return std::unexpected("Nothing was changed: " + path + where +
                         " is immutable or append-only. Clear that before you " + verb +
                         " the tool");
}

}  // namespace jorv::tools
