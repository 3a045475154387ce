#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "support/fs/fs.h"
#include "support/fs/leftover_names.h"
#include "support/fs/replace_through_temporary.h"
#include "support/fs/unique_fd.h"

namespace jorv::fs {

namespace {

constexpr std::string_view kPathHoldsNul = "the path holds a NUL character";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryHexDigits = 12;

// A name that no other writer picks: random where the system gives randomness, else the process
// and a counter, which are unique on their own; then check digits (leftover_names.h), by which
// `is_temporary_name` knows it again and a file merely named alike stays someone else's.
std::string temporary_name(const std::string& final_name) {
  static std::atomic<unsigned> counter{0};
  unsigned char random[kTemporaryHexDigits / 4] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    unsigned value = counter++ ^ (static_cast<unsigned>(::getpid()) << 12);
    for (unsigned char& byte : random) {
      byte = static_cast<unsigned char>(value);
      value >>= 8;
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : random) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  // A long final name is cut, so that the temporary's name stays within the system's limit.
  const std::string kept = final_name.substr(0, 200);
  return "." + kept + "." + detail::with_check_digits(hex, kept) + std::string(kTemporarySuffix);
}

}  // namespace

namespace detail {

bool is_temporary_name(std::string_view name) {
  constexpr std::size_t kTail = 1 + kTemporaryHexDigits + kTemporarySuffix.size();
  if (name.size() < 1 + 1 + kTail || name.front() != '.' || !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  const std::string_view tail = name.substr(name.size() - kTail);
  if (tail.front() != '.') return false;
  const std::string_view hex = tail.substr(1, kTemporaryHexDigits);
  return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_marked_temporary_name(std::string_view name) {
  if (!is_temporary_name(name)) return false;
  constexpr std::size_t kTail = 1 + kTemporaryHexDigits + kTemporarySuffix.size();
  const std::string_view kept = name.substr(1, name.size() - 1 - kTail);
  return check_digits_match(name.substr(name.size() - kTail + 1, kTemporaryHexDigits), kept);
}

}  // namespace detail

namespace {

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A fresh temporary name for `final_name`, taken by `claim`: it takes the name it is given or
// fails as its system call does (-1 with errno set), EEXIST when the name is taken already, and
// then another name is tried.
std::expected<std::string, std::string> claim_temporary_name(
    const std::string& final_name, const std::function<int(const char* name)>& claim) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temporary_name(final_name);
    int rc;
    do {
      rc = claim(temp.c_str());
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) return temp;
    if (errno != EEXIST) return std::unexpected(error_text(errno));
  }
  return std::unexpected(error_text(EEXIST));
}

// A file without a name in the folder `dir`: one that a kill leaves nowhere. -1 with errno set.
int open_unnamed(int dir, mode_t mode) {
#ifdef O_TMPFILE
  // It gets its name through /proc (name_unnamed); without /proc it would never get one.
  static const bool nameable = ::access("/proc/self/fd", X_OK) == 0;
  if (!nameable) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int fd;
  do {
    fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
#else
  (void)dir;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// How file systems without unnamed files (FUSE, some network ones) and kernels without them
// answer; a named temporary serves there.
bool unnamed_unsupported(int errnum) {
  return errnum == EOPNOTSUPP || errnum == EISDIR || errnum == EINVAL || errnum == ENOENT;
}

// Gives the unnamed file open at `fd` a fresh temporary name in `dir`; the name.
std::expected<std::string, std::string> name_unnamed(int dir, int fd,
                                                     const std::string& final_name) {
  // Through the descriptor's entry in /proc: linking the descriptor itself (AT_EMPTY_PATH) asks
  // for a privilege that a user lacks.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return claim_temporary_name(final_name, [&](const char* temp) {
    return ::linkat(AT_FDCWD, self.c_str(), dir, temp, AT_SYMLINK_FOLLOW);
  });
}

}  // namespace

namespace detail {

std::expected<void, std::string> replace_through_temporary(const std::filesystem::path& path,
                                                           mode_t mode, ModeRule rule,
                                                           TargetRule target, const Filler& fill,
                                                           Flush flush, ReplacedMode replaced,
                                                           Temporary temporary) {
  // The system would read the path only up to the NUL and write somewhere else than named.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::string(kPathHoldsNul));
  }
  const std::string final_name = path.filename().string();
  if (final_name.empty() || final_name == "." || final_name == "..") {
    return std::unexpected(error_text(EISDIR));
  }
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // Every step works relative to the one folder, even if its path is changed meanwhile.
  unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(error_text(errno));
  // Looked at, never opened: a FIFO or a device there must neither make this wait nor be
  // replaced.
  std::optional<mode_t> kept_mode;
  if (target == TargetRule::regular_or_link || replaced == ReplacedMode::keep) {
    struct stat there;
    if (::fstatat(dir.get(), final_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (target == TargetRule::regular_or_link && !S_ISREG(there.st_mode) &&
          !S_ISLNK(there.st_mode)) {
        return std::unexpected(std::string("the destination path is not a regular file"));
      }
      if (replaced == ReplacedMode::keep && S_ISREG(there.st_mode)) {
        kept_mode = there.st_mode & 01777;
      }
    } else if (errno != ENOENT && target == TargetRule::regular_or_link) {
      return std::unexpected(error_text(errno));
    }
  }

  // The temporary's name, once it has one: an unnamed file gets it only when it is whole.
  std::string temp;
  int fd = -1;
  if (temporary == Temporary::unnamed_first) {
    fd = open_unnamed(dir.get(), mode);
    if (fd < 0 && !unnamed_unsupported(errno)) return std::unexpected(error_text(errno));
  }
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    auto named = claim_temporary_name(final_name, [&](const char* name) {
      fd = ::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      return fd;
    });
    if (!named) return std::unexpected(std::move(named.error()));
    temp = std::move(*named);
  }

  unique_fd file(fd);
  std::expected<void, std::string> done;
  if (rule == ModeRule::exact || kept_mode) {
    // The mask may have narrowed the bits, and a replaced file's own may differ either way; they
    // are set before any byte is written, so that the bytes are never more open than they end.
    const mode_t wanted = rule == ModeRule::exact ? mode : *kept_mode;
    struct stat info;
    if (::fstat(fd, &info) != 0 ||
        ((info.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0)) {
      done = std::unexpected(error_text(errno));
    }
  }
  if (done) done = fill(fd);
  const bool flush_here = flush == Flush::each_file;
  if (done && flush_here && fsync_retry(fd) != 0) done = std::unexpected(error_text(errno));
  if (done && unnamed) {
    auto named = name_unnamed(dir.get(), fd, final_name);
    if (named) {
      temp = std::move(*named);
    } else {
      done = std::unexpected(std::move(named.error()));
    }
  }
  // A failing close can report a write the system deferred.
  if (::close(file.release()) != 0 && done && errno != EINTR) {
    done = std::unexpected(error_text(errno));
  }
  if (done && ::renameat(dir.get(), temp.c_str(), dir.get(), final_name.c_str()) != 0) {
    done = std::unexpected(error_text(errno));
  }
  if (!done) {
    if (!temp.empty()) ::unlinkat(dir.get(), temp.c_str(), 0);
    return done;
  }
  // The new file is in place; flushing the folder makes the rename survive a power cut. A
  // failure here cannot bring the old file back, so the write counts as done.
  if (flush_here) (void)fsync_retry(dir.get());
  return {};
}

}  // namespace detail

namespace {

using detail::TargetRule;

detail::Filler write_bytes(std::string_view bytes) {
  return [bytes](int fd) -> std::expected<void, std::string> {
    if (!write_all(fd, bytes)) return std::unexpected(error_text(errno));
    return {};
  };
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age) {
  unique_fd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return;
  // Listing and removal both go through this descriptor, which stays on the folder that was
  // opened even if its path is changed meanwhile.
  const auto names = list_names(dir_fd.get());
  if (!names) return;
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(age.count());
  for (const std::string& name : *names) {
    if (!detail::is_temporary_name(name)) continue;
    struct stat info;
    if (::fstatat(dir_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_mtime > cutoff) continue;
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
  }
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode, ModeRule rule) {
  return detail::replace_through_temporary(path, mode, rule, TargetRule::any, write_bytes(bytes),
                                           Flush::each_file, detail::ReplacedMode::keep);
}

std::expected<void, std::string> replace_regular_file(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode) {
  return detail::replace_through_temporary(path, mode, ModeRule::before_umask,
                                           TargetRule::regular_or_link, write_bytes(bytes),
                                           Flush::each_file, detail::ReplacedMode::keep);
}

}  // namespace jorv::fs
