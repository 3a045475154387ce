// The program's one removal of a folder with everything in it. It stays on the file system of the
// folder it was given: a mount inside (a second drive, a network share, a bind mount of the
// user's media) is neither entered nor removed, and neither is anything else it cannot remove.
// Those stay, with the folders that lead to them, and are named in the failure. The same walk,
// without removing anything, finds them beforehand, so that a caller can refuse before it changes
// anything.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fs/descriptors.h"
#include "support/fs/folder_walk.h"
#include "support/fs/fs.h"
#include "support/fs/unique_fd.h"

namespace jorv::fs {
namespace {

std::unexpected<std::string> last_error() { return std::unexpected(error_text(errno)); }

// What the system tells of one entry, or of an open folder, for telling its mount.
struct Look {
  mode_t type = 0;
  dev_t dev = 0;
  std::uint64_t mount = 0;  // the mount's id; 0 where the system gives none
  bool mount_root = false;
  bool locked = false;  // immutable or append-only: neither removed nor renamed, nor its entries
};

std::optional<Look> look_at(int folder_fd, const char* name, int flags) {
  struct statx info {};
  if (::statx(folder_fd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &info) !=
      0) {
    return std::nullopt;
  }
  Look look;
  look.type = info.stx_mode & S_IFMT;
  look.dev = makedev(info.stx_dev_major, info.stx_dev_minor);
  if ((info.stx_mask & STATX_MNT_ID) != 0) look.mount = info.stx_mnt_id;
  const auto attributes = info.stx_attributes & info.stx_attributes_mask;
  look.mount_root = (attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  look.locked = (attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
  return look;
}

std::optional<Look> look_at_open(int fd) { return look_at(fd, "", AT_EMPTY_PATH); }

// Whether `look` lies on another mount than `home`, the folder a removal was given. A bind mount
// of a folder of the same file system has the same device but a mount of its own.
bool elsewhere(const Look& look, const Look& home) {
  if (look.dev != home.dev || look.mount_root) return true;
  return look.mount != 0 && home.mount != 0 && look.mount != home.mount;
}

// Removing a wide folder's entries in the order of their inode numbers visits the inode table in
// order instead of at random, which makes a large difference once the inodes are no longer
// cached (rm -rf does the same).
void sort_for_removal(std::vector<detail::Entry>& entries) {
  if (entries.size() < 1000) return;
  std::sort(entries.begin(), entries.end(),
            [](const detail::Entry& a, const detail::Entry& b) { return a.ino < b.ino; });
}

// A folder's listing, which holds its descriptor, and its entries in the order of their removal.
struct Listed {
  dir_ptr listing;
  std::vector<detail::Entry> entries;
};

std::expected<Listed, std::string> list_for_removal(unique_fd folder) {
  dir_ptr listing(::fdopendir(folder.get()));
  if (!listing) return last_error();
  (void)folder.release();
  auto entries = detail::read_entries(listing.get());
  if (!entries) return std::unexpected(entries.error());
  sort_for_removal(*entries);
  return Listed{std::move(listing), std::move(*entries)};
}

// How many folders on the way down a walk keeps open; deeper ones are closed and found again
// through ".." (folder_walk.h), so that a tree of any depth needs a few descriptors.
constexpr std::size_t kHeldLevels = 8;

enum class Walk {
  remove,  // removes what it can and goes on past what it cannot
  check,   // removes nothing and stops at the first thing a removal would have to leave
};

// The first thing a walk found that a removal cannot take; its path is relative to the top.
struct Found {
  std::string path;
  Obstacle why = Obstacle::failed;
  std::string error;  // the system's text, for `failed`
};

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Walks everything inside the open folder `top`, which stays. Each folder is listed once and its
// entries handled from that list, so the work grows with the number of entries, however wide the
// folders are. Fails only where the walk cannot go on (a folder moved away under it, a listing
// that cannot be read at the top); everything else is answered in `found`.
std::expected<std::optional<Found>, std::string> walk_inside(unique_fd top, Walk walk) {
  const auto home = look_at_open(top.get());
  if (!home) return last_error();
  if (walk == Walk::check && home->locked) return Found{"", Obstacle::locked, {}};
  struct Level {
    dir_ptr listing;  // holds the folder's descriptor while the folder is held
    detail::FolderId id;
    std::vector<detail::Entry> entries;
    std::size_t next = 0;
    std::string path;
    bool kept = false;  // something below stays, so the folder stays too
  };
  std::optional<Found> found;
  auto keep = [&](Level& level, std::string path, Obstacle why, std::string error = {}) {
    level.kept = true;
    if (!found) found = Found{std::move(path), why, std::move(error)};
  };
  std::vector<Level> levels;
  {
    auto listed = list_for_removal(std::move(top));
    if (!listed) return std::unexpected(listed.error());
    levels.push_back({std::move(listed->listing), {}, std::move(listed->entries), 0, {}, false});
  }
  while (true) {
    if (walk == Walk::check && found) return found;
    Level& level = levels.back();
    const int fd = ::dirfd(level.listing.get());
    if (level.next == level.entries.size()) {
      if (levels.size() == 1) return found;
      Level& parent = levels[levels.size() - 2];
      if (!parent.listing) {
        auto up = detail::climb(fd, parent.id, "removed");
        if (!up) return std::unexpected(up.error());
        parent.listing.reset(::fdopendir(up->get()));
        if (!parent.listing) return last_error();
        (void)up->release();
      }
      const bool kept = level.kept;
      const std::string path = std::move(level.path);
      levels.pop_back();
      if (walk == Walk::check) continue;
      if (kept) {
        parent.kept = true;
        continue;
      }
      const detail::Entry& done = parent.entries[parent.next - 1];
      if (::unlinkat(::dirfd(parent.listing.get()), done.name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        keep(parent, path, Obstacle::failed, error_text(errno));
      }
      continue;
    }
    const detail::Entry& entry = level.entries[level.next++];
    const std::string path = joined(level.path, entry.name);
    bool is_dir = entry.type == DT_DIR;
    if (walk == Walk::check || entry.type == DT_UNKNOWN) {
      const auto there = look_at(fd, entry.name.c_str(), 0);
      if (!there) {
        if (errno == ENOENT) continue;
        keep(level, path, Obstacle::failed, error_text(errno));
        continue;
      }
      is_dir = S_ISDIR(there->type);
      if (walk == Walk::check && there->locked) {
        keep(level, path, Obstacle::locked);
        continue;
      }
      // A file of its own mount (a bind mount of one file) cannot be removed either.
      if (walk == Walk::check && !is_dir && there->mount_root) {
        keep(level, path, Obstacle::mount);
        continue;
      }
    }
    if (!is_dir) {
      if (walk == Walk::remove && ::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
        keep(level, path, errno == EBUSY ? Obstacle::mount : Obstacle::failed, error_text(errno));
      }
      continue;
    }
    // The no-follow open keeps a folder swapped for a link at this moment from being followed.
    auto child = open_folder_at(fd, entry.name);
    if (!child) {
      if (errno == ENOENT) continue;
      keep(level, path, Obstacle::failed, child.error());
      continue;
    }
    // Opening a folder where a file system is mounted opens the mounted one: it is told by its
    // mount before anything in it is listed.
    const auto inside = look_at_open(child->get());
    if (!inside) {
      keep(level, path, Obstacle::failed, error_text(errno));
      continue;
    }
    if (elsewhere(*inside, *home)) {
      keep(level, path, Obstacle::mount);
      continue;
    }
    auto listed = list_for_removal(std::move(*child));
    if (!listed) {
      keep(level, path, Obstacle::failed, listed.error());
      continue;
    }
    if (levels.size() >= kHeldLevels) {
      Level& far = levels[levels.size() - kHeldLevels];
      if (far.listing) {
        auto id = detail::folder_id(::dirfd(far.listing.get()));
        if (!id) return std::unexpected(id.error());
        far.id = *id;
        far.listing.reset();
      }
    }
    levels.push_back({std::move(listed->listing), {}, std::move(listed->entries), 0, path, false});
  }
}

std::string left_text(const std::filesystem::path& path, Obstacle why, const std::string& error) {
  switch (why) {
    case Obstacle::mount:
      return "A file system is mounted at " + path.string() + ", and nothing on it is removed";
    case Obstacle::locked:
      return path.string() + " is immutable or append-only and cannot be removed";
    case Obstacle::failed:
      break;
  }
  return error + ": " + path.string() + " could not be removed";
}

std::expected<void, std::string> left(const std::filesystem::path& top,
                                      const std::optional<Found>& found) {
  if (!found) return {};
  const std::filesystem::path path = found->path.empty() ? top : top / found->path;
  return std::unexpected(left_text(path, found->why, found->error));
}

}  // namespace

std::expected<void, std::string> remove_dir_all(const std::filesystem::path& path) {
  const auto there = look_at(AT_FDCWD, path.c_str(), 0);
  if (!there) return last_error();
  if (S_ISLNK(there->type)) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }
  if (!S_ISDIR(there->type)) return std::unexpected(error_text(ENOTDIR));
  // The folder itself being the root of a mount, everything in it is on another file system.
  if (there->mount_root) return std::unexpected(left_text(path, Obstacle::mount, ""));
  auto dir = open_folder_at(AT_FDCWD, path.string());
  if (!dir) return std::unexpected(dir.error());
  const auto walked = walk_inside(std::move(*dir), Walk::remove);
  if (!walked) return std::unexpected(walked.error());
  if (auto kept = left(path, *walked); !kept) return kept;
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

std::expected<void, std::string> remove_dir_contents(int folder_fd) {
  unique_fd own = duplicate(folder_fd);
  if (!own) return last_error();
  // The copy shares its position with `folder_fd`, which an earlier listing may have moved.
  if (::lseek(own.get(), 0, SEEK_SET) < 0) return last_error();
  const auto walked = walk_inside(std::move(own), Walk::remove);
  if (!walked) return std::unexpected(walked.error());
  return left(".", *walked);
}

std::expected<void, std::string> remove_entry(const std::filesystem::path& path) {
  const auto there = look_at(AT_FDCWD, path.c_str(), 0);
  if (!there) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  if (S_ISDIR(there->type)) return remove_dir_all(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        left_text(path, errno == EBUSY ? Obstacle::mount : Obstacle::failed, error_text(errno)));
  }
  return {};
}

std::expected<std::optional<Unremovable>, std::string> find_unremovable(
    const std::filesystem::path& path) {
  const auto there = look_at(AT_FDCWD, path.c_str(), 0);
  if (!there) return last_error();
  if (there->mount_root) return Unremovable{path, Obstacle::mount};
  if (there->locked) return Unremovable{path, Obstacle::locked};
  if (!S_ISDIR(there->type)) return std::nullopt;
  auto dir = open_folder_at(AT_FDCWD, path.string());
  if (!dir) return std::unexpected(dir.error());
  const auto walked = walk_inside(std::move(*dir), Walk::check);
  if (!walked) return std::unexpected(walked.error());
  if (!*walked) return std::nullopt;
  const auto& found = **walked;
  const std::filesystem::path at = found.path.empty() ? path : path / found.path;
  // A folder that cannot be read is no obstacle the caller can name better than the system does.
  if (found.why == Obstacle::failed) return std::unexpected(left_text(at, found.why, found.error));
  return Unremovable{at, found.why};
}

}  // namespace jorv::fs
