/*
 * Wraps the system calls for renaming, folder making and locking, and reports failures either
 * through errno or as its text. swap_names tries exchange_names, then rename_no_replace, and
 * steers by the errno each leaves, so nothing may disturb errno between a call and its check. Both
 * lock functions go through open_locked, and the descriptor it returns carries the lock.
 */
#include "support/fs/names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs/fs.h"

namespace jorv::fs {
namespace {

std::unexpected<std::string> failure(int errnum) { return std::unexpected(error_text(errnum)); }

}  // namespace

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef __linux__
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the flag or the call is not supported, so the look below takes over; any
  // other error, EEXIST included, is final.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL) return -1;
#endif
  struct stat st {};
  // lstat, so that a dangling link at `to` counts as present too.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

int exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef __linux__
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#elif defined(__APPLE__)
  const int done = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
  // swap_names takes only EINVAL and ENOSYS for a missing exchange.
  if (done != 0 && errno == ENOTSUP) errno = EINVAL;
  return done;
#else
  errno = EINVAL;
  return -1;
#endif
}

std::expected<NameSwap, std::string> swap_names(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  // The second round serves an entry that appears after the exchange met ENOENT: the rename then
  // gets EEXIST and the exchange is tried again. If that round ends the same way, EEXIST is
  // returned as the failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (exchange_names(from, to) == 0) return NameSwap::exchanged;
    if (errno != ENOENT) break;
    if (rename_no_replace(from, to) == 0) return NameSwap::placed;
    // Something appeared at `to` in between: exchange with it after all.
    if (errno != EEXIST) return failure(errno);
  }
  // File systems without the exchange answer EINVAL.
  if (errno != EINVAL && errno != ENOSYS) return failure(errno);
  return NameSwap::unsupported;
}

std::expected<void, std::string> create_dir(const std::filesystem::path& path, mode_t mode,
                                            IfPresent present) {
  if (::mkdir(path.c_str(), mode) != 0 && (errno != EEXIST || present == IfPresent::fail)) {
    return failure(errno);
  }
  return {};
}

std::expected<void, std::string> ensure_own_private_dir(const std::filesystem::path& path,
                                                        std::string_view not_own) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failure(errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(std::string(not_own));
  }
  // Mode 0755 leaves 055 under the mask and is reset to 0700; 0500 leaves 0 and stays as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return failure(errno);
  return {};
}

namespace {

unique_fd open_locked(const std::filesystem::path& path, int open_flags, int lock) {
  unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | open_flags, 0600));
  if (!fd) return fd;
  int locked;
  do {
    // A signal can interrupt the wait for a shared lock, which is then simply resumed.
    locked = ::flock(fd.get(), lock);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Closing the descriptor may overwrite errno, which callers read to recognise EWOULDBLOCK.
    const int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

}  // namespace

unique_fd lock_file(const std::filesystem::path& path, LockOpen how) {
  return open_locked(path, how == LockOpen::create_new ? O_EXCL : 0, LOCK_EX | LOCK_NB);
}

unique_fd share_lock_file(const std::filesystem::path& path) {
  return open_locked(path, 0, LOCK_SH);
}

}  // namespace jorv::fs
