/*
 * Judges a record by its contents alone, before recovery acts on it. Folders come first: their
 * paths must be plainly spelled, because each staging path is then compared as an exact string
 * with one built from the target and the id. Moves follow, relying on folder indexes that decoding
 * has already bounded. The first failure ends the check with its reason.
 */
#include "operations/collection/record_check.h"

#include "operations/path_text.h"

namespace jorv::operations {
namespace {

// Absolute, and spelled as the collection spells it: no empty, "." or ".." component.
bool is_plain_absolute(const std::string& path) {
  if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/')) return false;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (!is_file_name(std::string_view(path).substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_record(const CollectionRecord& record,
                                              const std::string& id) {
  // No folders means no moves either: decoding refuses a move whose folder index is out of range.
  if (record.folders.empty()) return {};
  for (std::size_t i = 0; i < record.folders.size(); ++i) {
    const RecordFolder& folder = record.folders[i];
    if (!is_plain_absolute(folder.staging) || !is_plain_absolute(folder.target)) {
      return std::unexpected("it names a path that is not absolute: " + folder.staging + " " +
                             folder.target);
    }
    // With id "7f" and target "/v/film", folder 0 may be "/v/.jorv-collecting-7f-footage" or the
    // same name inside "/v/film"; later folders have only the inside form, ending in "-files".
    const bool made = i == 0
                          ? (folder.staging == join_path(parent_path(folder.target).value_or(""),
                                                         footage_staging_name(id)) ||
                             folder.staging == join_path(folder.target, footage_staging_name(id)))
                          : folder.staging == join_path(folder.target, files_staging_name(id));
    if (!made) return std::unexpected("it names a working folder it never made: " + folder.staging);
    // What the start removes is proven by stamps: the home's shows that the working folder stands
    // where the collection made it.
    if (!record.earlier_form && !folder.home) {
      return std::unexpected("it gives no stamp of the folder that holds " + folder.staging);
    }
  }
  for (const RecordMove& move : record.moves) {
    // An empty name makes move_paths use the staging folder and target themselves, so it passes
    // only for a first folder staged beside its target.
    const bool names_whole = move.name.empty() && replaced_whole(record, move.folder);
    if (!names_whole && !is_file_name(move.name)) {
      return std::unexpected("it names an entry that is not one file name: " + move.name);
    }
  }
  return {};
}

}  // namespace jorv::operations
