#include "operations/collection/footage_collection.h"

#include <stdlib.h>

#include <system_error>

#include "operations/collection/moves.h"
#include "operations/collection/recovery.h"
#include "operations/collection/stop.h"
#include "operations/path_text.h"
#include "support/fs/entry_stamp.h"
#include "support/fs/fs.h"
#include "support/fs/mount_point.h"
#include "support/fs/names.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

bool exists_followed(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

stdfs::file_type type_not_followed(const std::string& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type();
}

std::string join_components(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) out = join_path(out, parts[i]);
  return out;
}

// `parts` from `from` on, "." and ".." worked out; none when they climb above their start.
std::optional<std::string> below(const std::vector<std::string>& parts, std::size_t from) {
  std::vector<std::string> kept;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] != "..") {
      kept.push_back(parts[i]);
    } else if (kept.empty()) {
      return std::nullopt;
    } else {
      kept.pop_back();
    }
  }
  return join_components(kept, 0);
}

}  // namespace

bool TargetFolder::holds(const std::string& name) const {
  if (outside_) return staged_.contains(name) || exists_followed(join_path(*outside_, name));
  return exists_followed(join_path(write_to_, name));
}

std::expected<std::optional<std::string>, std::string> TargetFolder::copy_in(
    const std::string& from, const std::string& name) {
  if (outside_) {
    // Only a file or a link there can later be replaced by the copy; anything else fails now, as
    // copying over it would.
    const auto there = type_not_followed(join_path(*outside_, name));
    if (there != stdfs::file_type::not_found && there != stdfs::file_type::regular &&
        there != stdfs::file_type::symlink) {
      return std::unexpected(std::string("the destination path is not a regular file"));
    }
  }
  const std::string destination = join_path(write_to_, name);
  // A quit gives up between the pieces of a large file too, as it does between files.
  const auto copied =
      fs::copy_file_outcome(from, destination, fs::Flush::by_caller, collections_stopping);
  if (!copied) return std::unexpected(copied.error());
  if (outside_ && staged_.insert(name).second) staged_order_.push_back(name);
  // A file that was its own destination was left as it is and is nothing to undo.
  if (copied->same_file) return std::nullopt;
  return destination;
}

std::expected<std::unique_ptr<FootageCollection>, std::string> FootageCollection::begin(
    const std::string& path) {
  // The record names every place by its absolute path, so that a start in another current folder
  // finds the same places.
  const auto parent_text = parent_path(path);
  const auto name = file_name(path);
  if (!parent_text || !name) return std::unexpected(std::string("the footage folder has no name"));
  char* real = ::realpath(parent_text->empty() ? "." : parent_text->c_str(), nullptr);
  if (real == nullptr) return std::unexpected(fs::error_text(errno));
  const std::string parent(real);
  ::free(real);
  const std::string place = join_path(parent, *name);

  auto journal = CollectionJournal::open();
  if (!journal) return std::unexpected(journal.error());
  std::unique_ptr<FootageCollection> collection(new FootageCollection(place, std::move(*journal)));
  FootageCollection& c = *collection;
  // A mount's root cannot be exchanged for a new folder: its contents are, one by one.
  c.in_place_ =
      type_not_followed(place) == stdfs::file_type::directory && fs::is_mount_point(place);
  const std::string home = c.in_place_ ? place : parent;
  c.root_ = join_path(home, footage_staging_name(c.journal_.id()));
  c.record_.boot = fs::boot_id();
  // The record names the folder before it exists, so that no crash leaves it unknown.
  c.record_.folders.push_back({c.root_, place, fs::stamp_entry(home)});
  if (auto written = c.journal_.write(c.record_); !written) {
    c.settled_ = true;
    c.journal_.close();
    return std::unexpected(written.error());
  }
  if (auto made = fs::create_dir(c.root_, 0777); !made) {
    // Whatever stands there is not this collection's.
    c.record_.folders.clear();
    c.abandon();
    return std::unexpected(made.error());
  }
  return collection;
}

FootageCollection::~FootageCollection() {
  if (!settled_) abandon();
}

std::expected<void, std::string> FootageCollection::hold_places(
    const std::vector<std::string>& internal_paths) {
  std::vector<Place> places;
  auto footage = footage_place(place_);
  if (!footage) return std::unexpected(std::string("the footage folder's parent cannot be found"));
  places.push_back(std::move(*footage));
  std::unordered_set<std::string> seen;
  for (const std::string& internal : internal_paths) {
    if (internal.empty() || !seen.insert(internal).second) continue;
    // A sub-folder that never climbs out lies inside the footage folder, which is held already.
    if (!internal.starts_with('/') && below(path_components(internal), 0)) continue;
    const std::string physical =
        internal.starts_with('/') ? internal : join_path(in_place_ ? place_ : root_, internal);
    if (auto place = folder_place(physical)) places.push_back(std::move(*place));
  }
  const std::vector<Place> held = places;
  hold_ = PlaceQueue::shared().hold(std::move(places));
  if (!hold_) return std::unexpected(std::string("the program is quitting"));
  // A collection of these places that an earlier run left unsettled is settled first, so that
  // this one starts from whole places and the earlier record is not left behind.
  if (auto earlier = settle_collections_meeting(held, journal_.id()); !earlier) return earlier;
  // Another collection may have replaced the footage folder meanwhile: it is known from now on. A
  // link in its place is replaced itself, and what it leads to is no part of the footage folder.
  if (type_not_followed(place_) == stdfs::file_type::directory) footage_id_ = folder_id(place_);
  const auto parent = parent_path(place_);
  parent_id_ = folder_id(parent && !parent->empty() ? *parent : ".");
  name_ = file_name(place_).value_or("");
  return {};
}

// The part of `internal` below the footage folder, when the sub-folder lies inside it, decided on
// the folders themselves and not on how the path spells them: a path that passes through the
// footage folder (by any name, a link or "..") and stays below it from there lies inside, and so
// does one whose folder, resolved, lies inside it. A relative sub-folder leads from the new
// footage folder, so one that never climbs out lies inside whatever it names.
std::optional<std::string> FootageCollection::inside_part(const std::string& internal) const {
  if (internal.empty()) return std::string();
  const auto parts = path_components(internal);
  const bool absolute = internal.starts_with('/');
  const std::string base = absolute ? std::string() : (in_place_ ? place_ : root_);
  std::vector<std::string> prefixes = {base};
  for (const std::string& part : parts) {
    prefixes.push_back(part == "/" ? "/" : join_path(prefixes.back(), part));
  }
  const auto is_footage = [&](std::size_t i) {
    if (i == 0) return !absolute;
    if (footage_id_ && folder_id(prefixes[i]) == footage_id_) return true;
    return parts[i - 1] == name_ && parent_id_ &&
           folder_id(prefixes[i - 1].empty() ? "." : prefixes[i - 1]) == parent_id_;
  };
  for (std::size_t i = parts.size() + 1; i-- > 0;) {
    if (!is_footage(i)) continue;
    if (auto part = below(parts, i)) return part;
  }
  // A folder reached through a link to a folder inside the footage folder.
  if (!footage_id_) return std::nullopt;
  const auto resolved = resolve_existing(join_path(base, internal), false);
  if (!resolved) return std::nullopt;
  auto up = path_components(resolved->existing);
  for (std::size_t depth = up.size(); depth > 1; --depth) {
    std::string prefix;
    for (std::size_t i = 0; i < depth; ++i) prefix = up[i] == "/" ? "/" : join_path(prefix, up[i]);
    if (folder_id(prefix) != footage_id_) continue;
    std::vector<std::string> rest(up.begin() + static_cast<std::ptrdiff_t>(depth), up.end());
    rest.insert(rest.end(), resolved->rest.begin(), resolved->rest.end());
    return below(rest, 0);
  }
  return std::nullopt;
}

std::expected<TargetFolder*, std::string> FootageCollection::target(
    const std::string& internal_path) {
  if (const auto known = by_internal_path_.find(internal_path); known != by_internal_path_.end()) {
    return known->second;
  }
  auto found = [&]() -> std::expected<TargetFolder*, std::string> {
    if (const auto part = inside_part(internal_path)) {
      const std::string path = part->empty() ? root_ : join_path(root_, *part);
      if (!exists_followed(path)) {
        if (auto made = fs::create_dir_all(path); !made) return std::unexpected(made.error());
      }
      auto& slot = inside_[path];
      if (!slot) {
        slot = std::make_unique<TargetFolder>();
        slot->id_ = path;
        slot->write_to_ = path;
      }
      return slot.get();
    }

    // Outside the footage folder. A relative sub-folder leads from the new footage folder, which
    // stands beside the old one until the end and in the same folder.
    const std::string physical = internal_path.starts_with('/')
                                     ? internal_path
                                     : join_path(in_place_ ? place_ : root_, internal_path);
    if (!exists_followed(physical)) {
      if (auto made = fs::create_dir_all(physical); !made) return std::unexpected(made.error());
    }
    // Its canonical path names it through every rename of the collection, and names it once.
    std::error_code ec;
    const std::string canonical = stdfs::canonical(physical, ec).string();
    if (ec) return std::unexpected(fs::error_text(ec));
    if (auto known = outside_.find(canonical); known != outside_.end()) return known->second.get();

    const std::string staging = join_path(canonical, files_staging_name(journal_.id()));
    record_.folders.push_back({staging, canonical, fs::stamp_entry(canonical)});
    if (auto written = journal_.write(record_); !written) {
      record_.folders.pop_back();
      return std::unexpected(written.error());
    }
    if (auto made = fs::create_dir(staging, 0700); !made) return std::unexpected(made.error());
    auto folder = std::make_unique<TargetFolder>();
    folder->id_ = "\n" + canonical;  // never a path of the inside ones
    folder->write_to_ = staging;
    folder->outside_ = canonical;
    TargetFolder* made = folder.get();
    outside_order_.push_back(made);
    outside_.emplace(canonical, std::move(folder));
    return made;
  }();
  if (found) by_internal_path_.emplace(internal_path, *found);
  return found;
}

namespace {

// An old entry that the collection will remove must be removable whole: a file system mounted
// inside it, or an immutable or append-only entry, fails the collection before anything moves.
// Gives what an old folder holds, for a start to tell the user's later changes in it by.
std::expected<std::optional<std::vector<ListedEntry>>, std::string> check_removable(
    const std::string& path, const fs::EntryStamp& stamp) {
  const std::string refused = "the footage folder holds what cannot be removed: ";
  if (stamp.locked) return std::unexpected(refused + path);
  if (!stamp.is_folder()) return std::nullopt;
  std::string blocker;
  std::vector<ListedEntry> listing;
  auto walked = fs::walk_below(path, [&](const std::string& relative, const fs::EntryStamp& e) {
    if (e.locked || e.mount_root || e.dev != stamp.dev) blocker = join_path(path, relative);
    listing.push_back({relative, e});
    return blocker.empty();
  });
  if (!walked) return std::unexpected(walked.error());
  if (!blocker.empty()) return std::unexpected(refused + blocker);
  sort_listing(listing);
  return listing;
}

}  // namespace

// Writes down every exchange of the commit, with what identifies its new and its old entry,
// before the first is made.
std::expected<void, std::string> FootageCollection::plan_commit() {
  record_.moves.clear();
  const auto add = [&](std::size_t folder, const std::string& name, bool fresh,
                       bool removes_old) -> std::expected<void, std::string> {
    RecordMove move{folder, name, std::nullopt, std::nullopt, std::nullopt};
    const MovePaths paths = move_paths(record_, move);
    if (fresh) {
      move.fresh = fs::stamp_entry(paths.from);
      if (!move.fresh) return std::unexpected(fs::error_text(errno));
    }
    if (const auto stamp = fs::stamp_entry(paths.to)) {
      if (removes_old) {
        auto listing = check_removable(paths.to, *stamp);
        if (!listing) return std::unexpected(listing.error());
        move.listing = std::move(*listing);
      }
      move.old = *stamp;
    }
    record_.moves.push_back(std::move(move));
    return {};
  };
  if (!in_place_) {
    // A link in the footage folder's place is replaced itself.
    if (auto added = add(0, "", true, true); !added) return added;
  } else {
    const auto fresh = fs::list_folder(root_);
    if (!fresh) return std::unexpected(fresh.error());
    const std::unordered_set<std::string> fresh_names(fresh->begin(), fresh->end());
    for (const std::string& name : *fresh) {
      if (auto added = add(0, name, true, true); !added) return added;
    }
    // The rest of the old contents leaves with the staging folder, as a replaced folder would.
    const auto old = fs::list_folder(place_);
    if (!old) return std::unexpected(old.error());
    for (const std::string& name : *old) {
      // Working folders of this and other collections, and of other replacements, are not the
      // user's footage.
      if (fresh_names.contains(name) || name.starts_with(kStagingLead) ||
          fs::is_staging_dir_name(name)) {
        continue;
      }
      if (auto added = add(0, name, false, true); !added) return added;
    }
  }
  for (const TargetFolder* folder : outside_order_) {
    // The outside folders are recorded in the order they were met, after the footage folder's.
    std::size_t index = 0;
    for (std::size_t f = 1; f < record_.folders.size(); ++f) {
      if (record_.folders[f].staging == folder->write_to_) index = f;
    }
    for (const std::string& name : folder->staged_order_) {
      // A folder that appeared there meanwhile is not taken away.
      if (type_not_followed(join_path(*folder->outside_, name)) == stdfs::file_type::directory) {
        return std::unexpected(std::string("the destination path is not a regular file"));
      }
      if (auto added = add(index, name, true, false); !added) return added;
    }
  }
  // Every copy is flushed and stamped: whatever changes in these entries from now on is not the
  // collection's doing.
  record_.since = fs::now();
  record_.phase = Phase::commit;
  record_.in_session = true;
  return journal_.write(record_);
}

std::expected<void, std::string> FootageCollection::commit() {
  // A collection asked to stop before it has begun exchanging gives up, as a failure does.
  std::expected<void, std::string> done = {};
  if (collections_stopping()) done = std::unexpected(std::string("the program is quitting"));
  // One flush per file system for every copy (a flush for each would cost a sequence of
  // thousands of frames seconds), before anything takes a place.
  if (done) done = fs::flush_file_system(root_);
  for (TargetFolder* folder : outside_order_) {
    if (done) done = fs::flush_file_system(folder->write_to_);
  }
  if (done) done = plan_commit();
  if (done) {
    for (const RecordMove& move : record_.moves) {
      done = make_move(move_paths(record_, move), move.fresh.has_value());
      if (!done) break;
    }
  }
  settled_ = true;
  // Every exchange made: what was replaced goes. Otherwise every place gets its old entry back.
  const bool clean = settle_collection(record_, journal_.id(),
                                       done ? Settle::forward : Settle::undo, save_record());
  // A record that could not be settled stays for the next start.
  if (clean) journal_.close();
  hold_.reset();
  return done;
}

SaveRecord FootageCollection::save_record() {
  return [this](const CollectionRecord& record) { (void)journal_.write(record); };
}

void FootageCollection::abandon() {
  settled_ = true;
  if (settle_collection(record_, journal_.id(), Settle::undo, save_record())) journal_.close();
  hold_.reset();
}

}  // namespace jorv::operations
