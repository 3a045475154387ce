#include "operations/footage_collection.h"

#include <sys/stat.h>

#include <system_error>

#include "operations/path_text.h"
#include "support/fs/mount_point.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

// The name the staging folders of collected files carry, inside a footage folder that is a
// mount's root and inside every outside folder; it names no entry of its own.
constexpr std::string_view kCollectedFiles = "collected-files";

bool exists_followed(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

stdfs::file_type type_not_followed(const std::string& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type();
}

void remove_any(const std::string& path) {
  if (type_not_followed(path) == stdfs::file_type::directory) {
    (void)fs::remove_dir_all(path);
  } else {
    (void)fs::remove_file(path);
  }
}

std::string join_components(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// The part of `internal` below the footage folder `place`, when the sub-folder lies inside it;
// none when it lies outside. A relative sub-folder that never climbs above the footage folder is
// taken as it is, its ".." resolved by the system as always; one that climbs out is followed by
// its text, and counts as inside when it comes back in by the folder's own name. An absolute
// sub-folder is inside when it begins with the footage folder's own path.
std::optional<std::string> inside_part(const std::string& place, const std::string& internal) {
  if (internal.empty()) return std::string();
  const auto parts = path_components(internal);
  const auto name = file_name(place);
  if (!internal.starts_with('/')) {
    int depth = 0;
    bool climbed = false;
    for (const std::string& part : parts) {
      if (part == ".") continue;
      depth += part == ".." ? -1 : 1;
      climbed = climbed || depth < 0;
    }
    if (!climbed) return internal;
    std::vector<std::string> below_parent = {name.value_or("")};
    for (const std::string& part : parts) {
      if (part == ".") continue;
      if (part != "..") {
        below_parent.push_back(part);
      } else if (below_parent.empty()) {
        return std::nullopt;
      } else {
        below_parent.pop_back();
      }
    }
    if (below_parent.empty() || below_parent.front() != name) return std::nullopt;
    return join_components(below_parent, 1);
  }
  const auto own = path_components(place);
  if (parts.size() < own.size() || !std::equal(own.begin(), own.end(), parts.begin())) {
    return std::nullopt;
  }
  for (const std::string& part : parts) {
    if (part == "..") return std::nullopt;
  }
  return join_components(parts, own.size());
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
  const auto copied = fs::copy_file_outcome(from, destination, fs::Flush::by_caller);
  if (!copied) return std::unexpected(copied.error());
  if (outside_ && staged_.insert(name).second) staged_order_.push_back(name);
  // A file that was its own destination was left as it is and is nothing to undo.
  if (copied->same_file) return std::nullopt;
  return destination;
}

std::expected<std::unique_ptr<FootageCollection>, std::string> FootageCollection::begin(
    const std::string& place) {
  std::unique_ptr<FootageCollection> collection(new FootageCollection(place));
  // What a collection cut short by a crash left goes first.
  fs::recover_leftovers(place);
  // A mount's root cannot be exchanged for a new folder: its contents are, one by one.
  collection->in_place_ =
      type_not_followed(place) == stdfs::file_type::directory && fs::is_mount_point(place);
  std::string owner = place;
  if (collection->in_place_) {
    owner = join_path(place, kCollectedFiles);
    fs::recover_leftovers(owner);
  }
  auto staging = fs::make_staging_dir(owner);
  if (!staging) {
    collection->settled_ = true;
    return std::unexpected(staging.error());
  }
  collection->root_ = std::move(*staging);
  return collection;
}

FootageCollection::~FootageCollection() {
  if (!settled_) abandon();
}

std::expected<TargetFolder*, std::string> FootageCollection::target(
    const std::string& internal_path) {
  const std::string root = root_.path.string();
  if (const auto part = inside_part(place_, internal_path)) {
    const std::string path = part->empty() ? root : join_path(root, *part);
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
                                   : join_path(in_place_ ? place_ : root, internal_path);
  if (!exists_followed(physical)) {
    if (auto made = fs::create_dir_all(physical); !made) return std::unexpected(made.error());
  }
  // Its canonical path names it through every rename of the collection, and names it once.
  std::error_code ec;
  const std::string canonical = stdfs::canonical(physical, ec).string();
  if (ec) return std::unexpected(fs::error_text(ec));
  auto found = outside_.find(canonical);
  if (found != outside_.end()) return found->second.get();

  const std::string owner = join_path(canonical, kCollectedFiles);
  fs::recover_leftovers(owner);
  auto staging = fs::make_staging_dir(owner);
  if (!staging) return std::unexpected(staging.error());
  auto folder = std::make_unique<TargetFolder>();
  folder->id_ = "\n" + canonical;  // never a path of the inside ones
  folder->write_to_ = staging->path.string();
  folder->outside_ = canonical;
  folder->staging_ = std::move(*staging);
  TargetFolder* made = folder.get();
  outside_order_.push_back(made);
  outside_.emplace(canonical, std::move(folder));
  return made;
}

std::expected<void, std::string> FootageCollection::move(const std::string& from,
                                                         const std::string& to) {
  const auto displaced = fs::swap_into_place(from, to);
  if (!displaced) return std::unexpected(displaced.error());
  moves_.push_back(
      {from, to,
       displaced->has_value() ? std::optional(displaced->value().string()) : std::nullopt});
  return {};
}

void FootageCollection::undo_moves() {
  for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
    if (!it->displaced) {
      (void)fs::swap_into_place(it->to, it->from);
      continue;
    }
    const auto back = fs::swap_into_place(*it->displaced, it->to);
    // Exchanged back, the new entry sits where it came from and goes with its staging folder;
    // set aside by the slower way, it sits beside its place and goes now.
    if (back && *back && (*back)->string() != it->from) remove_any((*back)->string());
  }
  moves_.clear();
}

std::expected<void, std::string> FootageCollection::commit_into_mount() {
  const std::string root = root_.path.string();
  const auto fresh = fs::list_folder(root);
  if (!fresh) return std::unexpected(fresh.error());
  const std::unordered_set<std::string> fresh_names(fresh->begin(), fresh->end());
  for (const std::string& name : *fresh) {
    if (auto moved = move(join_path(root, name), join_path(place_, name)); !moved) return moved;
  }
  // The rest of the old contents leaves with the staging folder, as a replaced folder would.
  const auto old = fs::list_folder(place_);
  if (!old) return std::unexpected(old.error());
  const std::string own = root_.path.filename().string();
  for (const std::string& name : *old) {
    // Other collections' staging folders are theirs to clean up.
    if (fresh_names.contains(name) || name == own || fs::is_staging_dir_name(name)) continue;
    if (auto moved = move(join_path(place_, name), join_path(root, name)); !moved) return moved;
  }
  return {};
}

std::expected<void, std::string> FootageCollection::commit() {
  const std::string root = root_.path.string();
  // One flush per file system for every copy (a flush for each would cost a sequence of
  // thousands of frames seconds), before anything takes a place.
  std::expected<void, std::string> done = fs::flush_file_system(root);
  for (TargetFolder* folder : outside_order_) {
    if (done) done = fs::flush_file_system(folder->write_to_);
  }
  if (done) done = in_place_ ? commit_into_mount() : move(root, place_);
  for (std::size_t i = 0; done && i < outside_order_.size(); ++i) {
    const TargetFolder& folder = *outside_order_[i];
    for (const std::string& name : folder.staged_order_) {
      const std::string to = join_path(*folder.outside_, name);
      // A folder that appeared there meanwhile is not taken away.
      if (type_not_followed(to) == stdfs::file_type::directory) {
        done = std::unexpected(std::string("the destination path is not a regular file"));
        break;
      }
      done = move(join_path(folder.write_to_, name), to);
      if (!done) break;
    }
  }
  if (!done) {
    undo_moves();
    abandon();
    return done;
  }
  // Everything is in place; what was replaced goes. What cannot be removed only costs space.
  settled_ = true;
  for (const Move& m : moves_) {
    if (m.displaced) remove_any(*m.displaced);
  }
  for (TargetFolder* folder : outside_order_) (void)fs::remove_dir_all(folder->write_to_);
  if (in_place_) (void)fs::remove_dir_all(root);
  return {};
}

void FootageCollection::abandon() {
  settled_ = true;
  // Only the folder this collection made and still holds goes: should an exchange of the footage
  // folder have failed to go back, its staging name holds the user's old folder.
  struct stat held {
  }, named{};
  if (::fstat(root_.lock.get(), &held) == 0 && ::lstat(root_.path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    (void)fs::remove_dir_all(root_.path);
  }
  for (TargetFolder* folder : outside_order_) (void)fs::remove_dir_all(folder->write_to_);
}

}  // namespace jorv::operations
