// Whole-file copies at the file system's own speed: a clone where the file system shares blocks,
// else an in-kernel copy, else a read/write loop; always into a temporary beside the target.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "support/fs/copy_contents.h"
#include "support/fs/fs.h"
#include "support/fs/replace_through_temporary.h"
#include "support/fs/unique_fd.h"

#if defined(__linux__)
#include <linux/fs.h>
#endif

namespace jorv::fs {
namespace {

using Failure = std::unexpected<std::string>;

Failure last_error() { return std::unexpected(error_text(errno)); }

// O_NONBLOCK: opening a FIFO would wait for its other end, and a device may wait too; nothing but
// a regular file is copied, so the open must never wait. O_NOCTTY: a terminal named as a path
// must not become the program's controlling terminal.
int open_nonblocking(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Shares the source's blocks with the empty target where the file system can (btrfs, XFS):
// instant, and no space used. False when it cannot; the caller copies then.
bool clone_contents(int in, int out) {
#if defined(__linux__)
  return ::ioctl(out, FICLONE, in) == 0;
#elif defined(__APPLE__)
  // The place for the macOS clone: clonefile(2) works by path onto a target that does not exist
  // yet, so it belongs here once the temporary is made by the clone instead of opened.
  (void)in;
  (void)out;
  return false;
#else
  (void)in;
  (void)out;
  return false;
#endif
}

// The most one step of a copy moves: between steps a copy can be given up, so that a quit need
// not wait for a font of many gigabytes, while each system call still moves plenty.
constexpr off_t kCopyPiece = off_t{16} << 20;

Failure cancelled() { return std::unexpected(error_text(ECANCELED)); }

bool stop_asked(StopAsked stop) { return stop != nullptr && stop(); }

// A file system that keeps no permission bits of its own (FAT and exFAT drives, some FUSE
// drivers) refuses to set them: the copy is whole without them.
bool bits_not_held(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

// Copies [offset, offset + length) of `in` to the same place in `out`, in the kernel while it
// takes the pair (copy_file_range lets the file system clone or offload), else by reads and
// writes. Returns where the copy stopped: short of the end when the source ended early.
std::expected<off_t, std::string> copy_range(int in, int out, off_t offset, off_t length,
                                             bool& in_kernel, StopAsked stop) {
  const off_t end = offset + length;
#if defined(__linux__)
  while (in_kernel && offset < end) {
    if (stop_asked(stop)) return cancelled();
    loff_t from = offset;
    loff_t to = offset;
    const ssize_t n = ::copy_file_range(
        in, &from, out, &to, static_cast<std::size_t>(std::min(end - offset, kCopyPiece)), 0);
    if (n > 0) {
      offset += n;
      continue;
    }
    // Some kernels give nothing for files of the kernel's own file systems: reads tell whether
    // the source has really ended.
    if (n == 0) {
      in_kernel = false;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL &&
        errno != EBADF && errno != EPERM) {
      return last_error();
    }
    in_kernel = false;
  }
#else
  in_kernel = false;
#endif
  std::vector<char> buffer(128 * 1024);
  off_t since_asked = 0;
  while (offset < end) {
    if (since_asked >= kCopyPiece || since_asked == 0) {
      if (stop_asked(stop)) return cancelled();
      since_asked = 0;
    }
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - offset, buffer.size()));
    const ssize_t n = ::pread(in, buffer.data(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return offset;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += w;
    }
    offset += n;
    since_asked += n;
  }
  return offset;
}

}  // namespace

std::expected<std::uint64_t, std::string> detail::copy_contents(int in, int out, off_t size,
                                                                StopAsked stop) {
  if (stop_asked(stop)) return cancelled();
  if (clone_contents(in, out)) {
    struct stat cloned;
    if (::fstat(out, &cloned) != 0) return last_error();
    if (cloned.st_size > size && ::ftruncate(out, size) != 0) return last_error();
    return static_cast<std::uint64_t>(std::min(cloned.st_size, size));
  }
#if defined(__linux__)
  ::posix_fadvise(in, 0, size, POSIX_FADV_SEQUENTIAL);
#endif
  bool in_kernel = true;
  off_t offset = 0;
  off_t written_end = 0;
  while (offset < size) {
    off_t data = ::lseek(in, offset, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      // ENXIO: nothing but a hole is left. Without the query every byte counts as data.
      if (errno == ENXIO) break;
      if (errno != EINVAL) return last_error();
      data = offset;
    } else {
      if (data >= size) break;
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) return last_error();
      hole = std::min(hole, size);
    }
    const auto stopped = copy_range(in, out, data, hole - data, in_kernel, stop);
    if (!stopped) return std::unexpected(stopped.error());
    if (*stopped > data) written_end = *stopped;
    if (*stopped < hole) {
      size = *stopped;
      break;
    }
    offset = hole;
  }
  // A trailing hole is made by giving the copy its length. A copy that has it already is left
  // alone: on ext4, truncating an empty file makes its close wait until its bytes are on disk.
  if (written_end != size && ::ftruncate(out, size) != 0) return last_error();
  return static_cast<std::uint64_t>(size);
}

std::expected<CopyOutcome, std::string> copy_file_outcome(const std::filesystem::path& from,
                                                          const std::filesystem::path& to,
                                                          Flush flush, StopAsked stop) {
  unique_fd in(open_nonblocking(from.c_str(), O_RDONLY));
  if (in.get() < 0) return last_error();
  return copy_open_file(in.get(), to, flush, stop);
}

std::expected<CopyOutcome, std::string> copy_open_file(int in, const std::filesystem::path& to,
                                                       Flush flush, StopAsked stop) {
  struct stat st;
  if (::fstat(in, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        std::string("the source path is neither a regular file nor a symlink to a regular file"));
  }
  // Copying a file onto itself (through a link or another name) would only put it at risk.
  struct stat there;
  if (::stat(to.c_str(), &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino) {
    return CopyOutcome{.bytes = static_cast<std::uint64_t>(st.st_size), .same_file = true};
  }

  std::uint64_t total = 0;
  // The temporary stays private while it fills; the source's bits come with the last byte.
  auto replaced = detail::replace_through_temporary(
      to, 0600, ModeRule::before_umask, detail::TargetRule::regular_or_link,
      [&](int out) -> std::expected<void, std::string> {
        // Held until the temporary is renamed into place or removed, also by a crash: one that
        // nobody holds is a killed copy's (remove_unheld_copy_temporaries). A kill while it is
        // still unnamed leaves nothing at all.
        if (::flock(out, LOCK_EX | LOCK_NB) != 0) return last_error();
        auto copied = detail::copy_contents(in, out, st.st_size, stop);
        if (!copied) return std::unexpected(copied.error());
        total = *copied;
        if (::fchmod(out, st.st_mode & 07777) != 0 && !bits_not_held(errno)) return last_error();
        return {};
      },
      flush, detail::ReplacedMode::ignore, detail::Temporary::unnamed_first);
  if (!replaced) return std::unexpected(replaced.error());
  return CopyOutcome{.bytes = total, .same_file = false};
}

std::expected<CopyTemporarySweep, std::string> remove_unheld_copy_temporaries(
    const std::filesystem::path& folder) {
  CopyTemporarySweep sweep;
  // A link to the folder is followed, as the copies that wrote there followed it: only this
  // user's own temporaries go, wherever the folder lies.
  unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno != ENOENT && errno != ENOTDIR) return last_error();
    sweep.folder_missing = true;
    return sweep;
  }
  const auto names = list_names(dir.get());
  if (!names) return std::unexpected(names.error());
  const uid_t me = ::geteuid();
  for (const std::string& name : *names) {
    if (!detail::is_marked_temporary_name(name)) continue;
    unique_fd held(::openat(dir.get(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) {
      continue;
    }
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      ++sweep.left;
      continue;
    }
    // Only the file that was found unheld goes, not one put at its name since.
    struct stat named {};
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == st.st_dev && named.st_ino == st.st_ino &&
        ::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      ++sweep.left;
    }
  }
  return sweep;
}

std::expected<void, std::string> flush_file_system(const std::filesystem::path& path) {
  unique_fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return last_error();
#if defined(__linux__)
  if (::syncfs(dir.get()) != 0) return last_error();
#else
  ::sync();
#endif
  return {};
}

std::expected<std::uint64_t, std::string> copy_file(const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    StopAsked stop) {
  auto copied = copy_file_outcome(from, to, Flush::each_file, stop);
  if (!copied) return std::unexpected(std::move(copied.error()));
  return copied->bytes;
}

}  // namespace jorv::fs
