#pragma once
// Renames that replace nothing, exchanges of two names, folders made one at a time and lock files:
// the steps of replacements that a crash may cut short anywhere, so each is one system call where
// the system allows.
//
// Thread safety: free functions without shared state; callable from any thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/fs/unique_fd.h"

namespace jorv::fs {

// Renames `from` to `to` unless something stands at `to` (EEXIST): in one step where the file
// system can, else after a look at `to`. 0, or -1 with errno set, as the system calls answer, so
// that callers can tell EEXIST and ENOENT from other failures.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Exchanges the names `a` and `b` in one step: 0, or -1 with errno set; EINVAL where the file
// system (or the system) cannot.
int exchange_names(const std::filesystem::path& a, const std::filesystem::path& b);

// How `swap_names` put `from` at `to`.
enum class NameSwap {
  exchanged,    // what stood at `to` is now at `from`
  placed,       // nothing stood at `to`; nothing is at `from` now
  unsupported,  // the file system cannot exchange names: nothing changed
};

// Puts `from` at `to` in one step, exchanged with whatever stands there (a link is not followed)
// or renamed there when nothing does, even when something comes or goes at `to` meanwhile. On
// failure (and when unsupported) both stay as they were.
std::expected<NameSwap, std::string> swap_names(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

// What `create_dir` does when something stands at the path already.
enum class IfPresent {
  fail,  // "File exists (os error 17)"
  keep,  // whatever it is counts as made
};

// Creates one folder (`mode` before the umask) in a folder that exists.
std::expected<void, std::string> create_dir(const std::filesystem::path& path, mode_t mode,
                                            IfPresent present = IfPresent::fail);

// Makes the folder `path` (0700) if nothing stands there, and makes sure that it is a folder of
// this user's alone: a folder of this user's that others may enter loses the bits of group and
// others. Fails with `not_own` where a link, a file or another user's folder stands.
std::expected<void, std::string> ensure_own_private_dir(const std::filesystem::path& path,
                                                        std::string_view not_own);

// How `lock_file` opens its file.
enum class LockOpen {
  create_new,      // the file must not exist yet (EEXIST)
  open_or_create,  // an existing file is opened, a missing one created
};

// Opens the lock file `path` (created 0600; a link there is refused, never followed) and locks it
// exclusively without waiting: the lock is held until the descriptor closes, also by a crash. An
// invalid descriptor with errno set when the file cannot be opened or someone else holds the lock
// (EWOULDBLOCK).
unique_fd lock_file(const std::filesystem::path& path, LockOpen how);

// Opens (or creates) the lock file `path` as `lock_file` does and locks it shared, waiting while
// someone holds it exclusively: any number of holders at once keep every exclusive `lock_file` of
// it out. An invalid descriptor with errno set when the file cannot be opened or locked.
unique_fd share_lock_file(const std::filesystem::path& path);

}  // namespace jorv::fs
