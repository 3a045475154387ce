#include "operations/collection/by_name.h"

#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <vector>

#include "operations/collection/leftovers.h"
#include "operations/path_text.h"
#include "support/fs/entry_stamp.h"
#include "support/fs/fs.h"
#include "support/fs/names.h"

namespace jorv::operations {
namespace {

bool exists(const std::string& path) { return fs::stamp_entry(path).has_value(); }

constexpr std::string_view kUnproven =
    "left by a collection cut short; its place could not be proven unchanged";

// Moves `from` into the empty place `to`; true when it went.
bool into_empty_place(const std::string& from, const std::string& to, const std::string& id) {
  if (exists(to) || fs::rename_no_replace(from, to) != 0) return false;
  log_collection(id, "returned to its empty place: " + to);
  return true;
}

}  // namespace

bool settle_by_name(const CollectionRecord& record, std::size_t i, const std::string& id,
                    bool finishing) {
  const RecordFolder& folder = record.folders[i];
  // The staging folder holds the new entries until they are exchanged; the aside folder the old
  // ones set aside between two renames.
  const std::string staging = folder.staging;
  const std::string aside = aside_folder(folder.staging);
  const std::vector<std::string> sources = finishing ? std::vector<std::string>{staging, aside}
                                                     : std::vector<std::string>{aside, staging};
  // Before the commit nothing of the user's moved, so no place was left empty by the collection.
  const bool fill = record.phase != Phase::staging;

  if (replaced_whole(record, i)) {
    bool settled = true;
    for (const std::string& source : sources) {
      if (!exists(source)) continue;
      if (fill && into_empty_place(source, folder.target, id)) continue;
      settled = show_beside(source, folder.target, id, kUnproven) && settled;
    }
    return settled;
  }

  // Names the collection exchanged, whose places it may have left empty between two renames.
  std::unordered_set<std::string> exchanged;
  for (const RecordMove& move : record.moves) {
    if (move.folder == i && move.fresh && !move.name.empty()) exchanged.insert(move.name);
  }
  bool settled = true;
  for (const std::string& source : sources) {
    if (!exists(source)) continue;
    if (const auto names = fs::list_folder(source)) {
      for (const std::string& name : *names) {
        const std::string from = join_path(source, name);
        const std::string place = join_path(folder.target, name);
        if (fill && exchanged.contains(name) && into_empty_place(from, place, id)) continue;
        (void)show_beside(from, place, id, kUnproven);
      }
    }
    if (::rmdir(source.c_str()) == 0) continue;
    settled =
        show_beside(source, join_path(folder.target, "collected files"), id, kUnproven) && settled;
  }
  return settled;
}

}  // namespace jorv::operations
