// Removing a folder so that it leaves its place in one step, and finishing removals that a crash
// cut short.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "support/fs/fs.h"
#include "support/fs/leftover_names.h"
#include "support/fs/same_file.h"
#include "support/fs/unique_fd.h"

namespace jorv::fs {
namespace {

using detail::same_file;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<std::string> failure(int errnum) { return std::unexpected(error_text(errnum)); }

// Removes the entry `name` of `parent` that `fd` holds (a folder), through the descriptor.
std::expected<void, std::string> remove_held_folder(int parent, const std::string& name, int fd) {
  if (auto emptied = remove_dir_contents(fd); !emptied) return emptied;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return failure(errno);
  }
  return {};
}

}  // namespace

std::expected<std::string, int> detail::rename_to_removal(int parent, const std::string& name) {
  for (int attempt = 0;; ++attempt) {
    std::string removal = removal_name(name);
#ifdef __linux__
    if (::renameat2(parent, name.c_str(), parent, removal.c_str(), RENAME_NOREPLACE) == 0) {
      return removal;
    }
#else
    errno = ENOSYS;
#endif
    // Without a rename that refuses to replace, a name nobody uses is looked for first.
    if (errno == EINVAL || errno == ENOSYS) {
      struct stat there {};
      if (::fstatat(parent, removal.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
      } else if (::renameat(parent, name.c_str(), parent, removal.c_str()) == 0) {
        return removal;
      }
    }
    if (errno != EEXIST || attempt == 8) return std::unexpected(errno);
  }
}

std::expected<void, std::string> remove_dir_through_aside(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure(errno);
  // A link or a file leaves its place in one step anyway.
  if (!S_ISDIR(st.st_mode)) return remove_dir_all(path);
  const auto parent_path = path.has_parent_path() ? path.parent_path() : ".";
  unique_fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return failure(errno);
  const std::string name = path.filename().string();
  unique_fd held(::openat(parent.get(), name.c_str(), kFolderFlags));
  if (!held) return failure(errno);
  // Locked before it is renamed, so that no clean-up takes it for abandoned while it goes. The
  // lock is only tried, never waited for: anyone who may open the folder can hold it, another
  // account too, and the removal must not wait on them. A folder someone else holds is one no
  // clean-up takes either; where the lock cannot be had at all (a file system without locks, or
  // a holder that lets go meanwhile) a clean-up at the same moment only shares the removal.
  (void)::flock(held.get(), LOCK_EX | LOCK_NB);
  auto moved_to = detail::rename_to_removal(parent.get(), name);
  if (!moved_to) return failure(moved_to.error());
  const std::string& aside = *moved_to;
  // Something else may have been put at the place between the open and the rename: what is
  // removed is whatever the rename took away.
  struct stat opened {
  }, moved{};
  if (::fstat(held.get(), &opened) != 0) return failure(errno);
  if (::fstatat(parent.get(), aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure(errno);
  }
  if (!same_file(opened, moved)) {
    if (!S_ISDIR(moved.st_mode)) {
      if (::unlinkat(parent.get(), aside.c_str(), 0) != 0) return failure(errno);
      return {};
    }
    held = unique_fd(::openat(parent.get(), aside.c_str(), kFolderFlags));
    if (!held) return failure(errno);
    (void)::flock(held.get(), LOCK_EX | LOCK_NB);
  }
  return remove_held_folder(parent.get(), aside, held.get());
}

void remove_abandoned_removals(const std::filesystem::path& folder) {
  unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const auto names = list_names(dir.get());
  if (!names) return;
  const uid_t me = ::geteuid();
  for (const std::string& name : *names) {
    // Only names this program made count (leftover_names.h), and only this user's entries.
    if (!detail::leftover_owner(name, detail::kRemovingKind)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) {
      continue;
    }
    // A removal that found a file or a link at its place renamed it aside too.
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    unique_fd held(::openat(dir.get(), name.c_str(), kFolderFlags));
    struct stat opened {};
    if (!held || ::fstat(held.get(), &opened) != 0 || !same_file(st, opened)) continue;
    // A removal still under way holds its folder.
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    (void)remove_held_folder(dir.get(), name, held.get());
  }
}

void recover_all_leftovers(const std::filesystem::path& folder) {
  remove_abandoned_removals(folder);
  const auto names = list_folder(folder);
  if (!names) return;
  std::set<std::string> owners;
  for (const std::string& name : *names) {
    for (const std::string_view kind : {detail::kStagingKind, detail::kAsideKind}) {
      const auto tail = detail::leftover_owner(name, kind);
      // A long owner's name stands as a digest, which names no place to put anything back.
      if (tail && !tail->empty() && !tail->starts_with('#')) owners.emplace(*tail);
    }
  }
  for (const std::string& owner : owners) recover_leftovers(folder / owner);
}

}  // namespace jorv::fs
