// Whole-file copies at the file system's own speed: a clone where the file system shares blocks,
// else an in-kernel copy, else a read/write loop.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <vector>

#include "support/fs/fs.h"
#include "support/fs/unique_fd.h"

#if defined(__linux__)
#include <linux/fs.h>
#endif

namespace jorv::fs {
namespace {

std::unexpected<std::string> last_error() { return std::unexpected(error_text(errno)); }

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
  // yet, so it belongs here once the target is made by the clone instead of opened in place.
  (void)in;
  (void)out;
  return false;
#else
  (void)in;
  (void)out;
  return false;
#endif
}

enum class KernelCopy { kDone, kUnsupported, kFailed };

// copy_file_range moves the bytes inside the kernel and lets the file system clone or offload
// them. Files that report no size (procfs and the like) give nothing at once: read those.
KernelCopy kernel_copy(int in, int out, std::uint64_t& total) {
#if defined(__linux__)
  // As much as the kernel takes in one call; what is left comes in the next.
  constexpr std::size_t kChunk = std::numeric_limits<ssize_t>::max() - (std::size_t{1} << 30);
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                         errno == EINVAL || errno == EBADF || errno == EPERM)) {
        return KernelCopy::kUnsupported;
      }
      return KernelCopy::kFailed;
    }
    if (n == 0) return total == 0 ? KernelCopy::kUnsupported : KernelCopy::kDone;
    total += static_cast<std::uint64_t>(n);
  }
#else
  (void)in;
  (void)out;
  (void)total;
  return KernelCopy::kUnsupported;
#endif
}

bool copy_loop(int in, int out, std::uint64_t& total) {
  std::vector<char> buffer(128 * 1024);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(out, {buffer.data(), static_cast<std::size_t>(n)})) return false;
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::expected<CopyOutcome, std::string> copy_file_outcome(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  unique_fd in(open_nonblocking(from.c_str(), O_RDONLY));
  if (in.get() < 0) return last_error();
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        std::string("the source path is neither a regular file nor a symlink to a regular file"));
  }
  const mode_t perm = st.st_mode & 07777;
  // Not truncated on open: when the target is the source itself, truncating would lose it.
  unique_fd out(open_nonblocking(to.c_str(), O_WRONLY | O_CREAT, perm));
  if (out.get() < 0) return last_error();
  struct stat out_st;
  if (::fstat(out.get(), &out_st) != 0) return last_error();
  if (out_st.st_dev == st.st_dev && out_st.st_ino == st.st_ino) {
    return CopyOutcome{.bytes = static_cast<std::uint64_t>(st.st_size), .same_file = true};
  }
  if (!S_ISREG(out_st.st_mode)) {
    return std::unexpected(std::string("the destination path is not a regular file"));
  }
  // Only a target with contents is truncated: on ext4, truncating even an empty file makes its
  // close wait until every byte written after it is on disk.
  if (out_st.st_size > 0 && ::ftruncate(out.get(), 0) != 0) return last_error();
  // An existing target keeps its old bits on open; set the source's explicitly.
  if (::fchmod(out.get(), perm) != 0) return last_error();

  std::uint64_t total = 0;
  if (clone_contents(in.get(), out.get())) {
    total = static_cast<std::uint64_t>(st.st_size);
  } else {
    switch (kernel_copy(in.get(), out.get(), total)) {
      case KernelCopy::kDone:
        break;
      case KernelCopy::kFailed:
        return last_error();
      case KernelCopy::kUnsupported:
        if (!copy_loop(in.get(), out.get(), total)) return last_error();
        break;
    }
  }
  if (out.close() != 0 && errno != EINTR) return last_error();
  return CopyOutcome{.bytes = total, .same_file = false};
}

std::expected<std::uint64_t, std::string> copy_file(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  auto copied = copy_file_outcome(from, to);
  if (!copied) return std::unexpected(std::move(copied.error()));
  return copied->bytes;
}

}  // namespace jorv::fs
