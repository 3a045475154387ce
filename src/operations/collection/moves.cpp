#include "operations/collection/moves.h"

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "operations/collection/by_name.h"
#include "operations/collection/leftovers.h"
#include "operations/path_text.h"
#include "support/fs/entry_stamp.h"
#include "support/fs/fs.h"
#include "support/fs/names.h"

namespace jorv::operations {
namespace {

using fs::rename_no_replace;

std::unexpected<std::string> failure(int errnum) { return std::unexpected(fs::error_text(errnum)); }

bool exists(const std::string& path) { return fs::stamp_entry(path).has_value(); }

enum class Found { nothing, fresh, old, other };

// Whether two stamps name one entry. Where the file system gives neither birth times nor file
// handles, only the collection itself, in its own process, takes device and inode for proof: no
// crash and no user came between its looks. For the start, such an entry counts as changed.
bool same(const CollectionRecord& record, const fs::EntryStamp& at,
          const fs::EntryStamp& recorded) {
  const bool this_boot = stamped_this_boot(record);
  const fs::Sameness sameness = fs::compare_entries(at, recorded, this_boot);
  if (sameness == fs::Sameness::same) return true;
  return sameness == fs::Sameness::unknown && record.in_session && !recorded.birth &&
         recorded.handle.empty() && at.dev == recorded.dev && at.ino == recorded.ino;
}

Found found_at(const CollectionRecord& record, const std::string& path, const RecordMove& move) {
  const auto at = fs::stamp_entry(path);
  if (!at) return Found::nothing;
  if (move.fresh && same(record, *at, *move.fresh)) return Found::fresh;
  if (move.old && same(record, *at, *move.old)) return Found::old;
  return Found::other;
}

// Whether what a folder holds is what `listing` says it held at the plan: every entry there is
// listed, of its listed kind and identity, a file of its listed size and modification time, a
// folder of its listed modification time (until removal begins, which changes them), and nothing
// listed is missing unless removal took it. Change times after `since` show a change too; they
// add to the listing and never stand in for it, for some drivers give a folder none when an entry
// is moved in, and a moved file keeps its own times.
bool holds_its_listing(const CollectionRecord& record, const std::string& path,
                       const fs::EntryStamp& folder, const std::vector<ListedEntry>& listing,
                       bool removing) {
  std::vector<bool> seen(listing.size(), false);
  std::size_t seen_count = 0;
  bool changed = false;
  const bool this_boot = stamped_this_boot(record);
  const auto walked =
      fs::walk_below(path, [&](const std::string& relative, const fs::EntryStamp& entry) {
        if (entry.mount_root || entry.dev != folder.dev) return true;
        const ListedEntry* listed = find_listed(listing, relative);
        if (listed == nullptr || listed->stamp.type != entry.type) {
          changed = true;
          return false;
        }
        const auto index = static_cast<std::size_t>(listed - listing.data());
        if (!seen[index]) {
          seen[index] = true;
          ++seen_count;
        }
        const fs::EntryStamp& then = listed->stamp;
        if (!entry.is_folder()) {
          changed = entry.size != then.size || entry.mtime != then.mtime;
        } else if (!removing) {
          changed = entry.mtime != then.mtime;
        }
        if (!changed) changed = fs::compare_entries(entry, then, this_boot) == fs::Sameness::other;
        if (!changed && !(removing && entry.is_folder())) changed = entry.ctime > record.since;
        return !changed;
      });
  if (!walked || changed) return false;
  return removing || seen_count == listing.size();
}

// Whether the entry at `path` is `recorded` as it was at `since`: the same entry, a file of the
// same size and modification time, a folder that holds what `listing` says (where the record
// kept one) and in which nothing at any depth was made, changed, moved or removed since. Once
// removal has begun (`removing`), the removal itself has changed the folders: then only what they
// hold counts. Mounts inside are no part of it.
bool unchanged(const CollectionRecord& record, const std::string& path,
               const fs::EntryStamp& recorded, bool removing,
               const std::optional<std::vector<ListedEntry>>& listing = std::nullopt) {
  const fs::Timestamp since = record.since;
  const auto at = fs::stamp_entry(path);
  if (!at || !same(record, *at, recorded)) return false;
  if (!at->is_folder()) return at->size == recorded.size && at->mtime == recorded.mtime;
  if (!removing && at->mtime != recorded.mtime) return false;
  if (listing) return holds_its_listing(record, path, *at, *listing, removing);
  bool changed = false;
  const auto walked = fs::walk_below(path, [&](const std::string&, const fs::EntryStamp& entry) {
    if (entry.mount_root || entry.dev != at->dev) return true;
    if (removing && entry.is_folder()) return true;
    changed = entry.ctime > since;
    return !changed;
  });
  return walked && !changed;
}

// Where the old entry of `move` waits, when it is the collection's to remove or put back.
std::optional<std::string> old_entry(const CollectionRecord& record, const MovePaths& paths,
                                     const RecordMove& move) {
  if (!move.old) return std::nullopt;
  if (found_at(record, paths.from, move) == Found::old) return paths.from;
  if (found_at(record, paths.aside, move) == Found::old) return paths.aside;
  return std::nullopt;
}

// The visible place for what waits in a staging folder of a folder that is changed entry by
// entry: beside the entry's place, or for the staging folder as a whole, inside the target.
std::string place_of_folder(const CollectionRecord& record, std::size_t i) {
  const RecordFolder& folder = record.folders[i];
  if (replaced_whole(record, i)) return folder.target;
  return join_path(folder.target, "collected files");
}

void roll_forward(const CollectionRecord& record, const RecordMove& move, const std::string& id) {
  const MovePaths paths = move_paths(record, move);
  if (!move.fresh) {
    // An old entry the user changed stays in the footage folder, where they see it.
    if (found_at(record, paths.to, move) == Found::old && !exists(paths.from) &&
        unchanged(record, paths.to, *move.old, false, move.listing)) {
      (void)rename_no_replace(paths.to, paths.from);
    }
    return;
  }
  const Found at_place = found_at(record, paths.to, move);
  if (at_place == Found::fresh || found_at(record, paths.from, move) != Found::fresh) return;
  const bool free =
      at_place == Found::nothing ||
      (at_place == Found::old && unchanged(record, paths.to, *move.old, false, move.listing));
  if (free && make_move(paths, true)) return;
  (void)show_beside(paths.from, paths.to, id,
                    "collected, but its place changed after the collection was cut short");
}

void roll_back(const CollectionRecord& record, const RecordMove& move) {
  const MovePaths paths = move_paths(record, move);
  if (!move.fresh) {
    if (found_at(record, paths.from, move) == Found::old && !exists(paths.to)) {
      (void)rename_no_replace(paths.from, paths.to);
    }
    return;
  }
  const Found at_place = found_at(record, paths.to, move);
  if (at_place == Found::nothing) {
    // Cut between setting the old entry aside and putting the new one in its place.
    const auto old = old_entry(record, paths, move);
    if (old && unchanged(record, *old, *move.old, false, move.listing)) {
      (void)rename_no_replace(*old, paths.to);
    }
    return;
  }
  if (at_place != Found::fresh) return;
  // A new entry changed since it took its place is the user's work now: it stays.
  if (!unchanged(record, paths.to, *move.fresh, false)) return;
  const auto old = old_entry(record, paths, move);
  if (!old) {
    // Nothing stood there, or the old entry is gone: the new one goes back only to a free place.
    if (!move.old) (void)rename_no_replace(paths.to, paths.from);
    return;
  }
  if (!unchanged(record, *old, *move.old, false, move.listing)) return;
  if (*old == paths.from) {
    (void)fs::exchange_names(paths.from, paths.to);
  } else if (rename_no_replace(paths.to, paths.from) == 0 &&
             rename_no_replace(paths.aside, paths.to) != 0) {
    (void)rename_no_replace(paths.from, paths.to);
  }
}

// Shows what is left in a staging folder; true when the folder is gone.
bool clear_staging_folder(const CollectionRecord& record, std::size_t i, const std::string& folder,
                          const std::string& id) {
  if (!exists(folder)) return true;
  if (!replaced_whole(record, i)) {
    if (const auto names = fs::list_folder(folder)) {
      for (const std::string& name : *names) {
        (void)show_beside(join_path(folder, name), join_path(record.folders[i].target, name), id,
                          "left in the collection's working folder");
      }
    }
    if (::rmdir(folder.c_str()) == 0) return true;
  }
  return show_beside(folder, place_of_folder(record, i), id,
                     "left in the collection's working folder");
}

bool remove_staging(const CollectionRecord& record, const std::string& id, bool remove_all,
                    bool finishing) {
  bool settled = true;
  for (std::size_t i = 0; i < record.folders.size(); ++i) {
    if (record.folders[i].by_name) {
      settled = settle_by_name(record, i, id, finishing) && settled;
      continue;
    }
    for (const std::string& folder :
         {record.folders[i].staging, aside_folder(record.folders[i].staging)}) {
      // Before the commit, and after an undo, a staging folder holds the collection's copies.
      if (remove_all && fs::remove_on_own_file_system(folder)) continue;
      settled = clear_staging_folder(record, i, folder, id) && settled;
    }
  }
  return settled;
}

bool show_earlier_form(const CollectionRecord& record, const std::string& id) {
  bool settled = true;
  for (std::size_t i = 0; i < record.folders.size(); ++i) {
    for (const std::string& folder :
         {record.folders[i].staging, aside_folder(record.folders[i].staging)}) {
      if (!exists(folder)) continue;
      settled = show_beside(folder, place_of_folder(record, i), id,
                            "left by an earlier version's collection") &&
                settled;
    }
  }
  return settled;
}

}  // namespace

std::expected<void, std::string> make_move(const MovePaths& move, bool fresh) {
  if (!fresh) {
    if (rename_no_replace(move.to, move.from) != 0) return failure(errno);
    return {};
  }
  const auto swapped = fs::swap_names(move.from, move.to);
  if (!swapped) return std::unexpected(swapped.error());
  if (*swapped != fs::NameSwap::unsupported) return {};
  // Without an exchange the old entry goes aside first and comes back when the new one cannot
  // take its place; a crash in between is settled from the record.
  if (!exists(move.to)) {
    if (rename_no_replace(move.from, move.to) != 0) return failure(errno);
    return {};
  }
  const auto aside_parent = parent_path(move.aside);
  if (aside_parent && move.aside != aside_folder(move.from)) {
    auto made = fs::create_dir(*aside_parent, 0700, fs::IfPresent::keep);
    if (!made) return std::unexpected(made.error());
  }
  if (rename_no_replace(move.to, move.aside) != 0) return failure(errno);
  if (rename_no_replace(move.from, move.to) != 0) {
    const int saved = errno;
    (void)rename_no_replace(move.aside, move.to);
    return failure(saved);
  }
  return {};
}

bool settle_collection(CollectionRecord& record, const std::string& id, Settle how,
                       const SaveRecord& save) {
  if (record.earlier_form) return show_earlier_form(record, id);
  const auto proven = [&](const RecordMove& move) { return !record.folders[move.folder].by_name; };
  if (how == Settle::undo || record.phase == Phase::staging) {
    for (auto it = record.moves.rbegin(); it != record.moves.rend(); ++it) {
      if (proven(*it)) roll_back(record, *it);
    }
    // An old entry that could not go back is shown, never removed with the staging folder.
    for (const RecordMove& move : record.moves) {
      if (!proven(move)) continue;
      const MovePaths paths = move_paths(record, move);
      if (const auto old = old_entry(record, paths, move)) {
        (void)show_beside(*old, paths.to, id, "its place was changed after the collection");
      }
    }
    return remove_staging(record, id, true, false);
  }

  if (record.phase == Phase::commit) {
    for (const RecordMove& move : record.moves) {
      if (proven(move)) roll_forward(record, move, id);
    }
  }
  // Every place now holds what stays. The old entries go where they are as the collection left
  // them; once removal begins, it changes their folders, so the record says when it began.
  const bool removing = record.phase == Phase::clean;
  std::vector<std::pair<std::string, std::string>> doomed;
  for (const RecordMove& move : record.moves) {
    if (!proven(move)) continue;
    const MovePaths paths = move_paths(record, move);
    const auto old = old_entry(record, paths, move);
    if (!old) continue;
    if (unchanged(record, *old, *move.old, removing, move.listing)) {
      doomed.emplace_back(*old, paths.to);
    } else {
      (void)show_beside(*old, paths.to, id, "replaced by the collection, changed since");
    }
  }
  if (!removing) {
    record.phase = Phase::clean;
    record.since = fs::now();
    save(record);
  }
  for (const auto& [old, place] : doomed) {
    if (!fs::remove_on_own_file_system(old)) {
      (void)show_beside(old, place, id, "replaced by the collection, could not be removed");
    }
  }
  return remove_staging(record, id, false, true);
}

}  // namespace jorv::operations
