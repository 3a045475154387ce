#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include "support/fs/fs.h"
#include "support/fs/unique_fd.h"

namespace jorv::fs {

namespace {

// A name that no other writer picks: random where the system gives randomness, else the process
// and a counter, which are unique on their own.
std::string temporary_name(const std::string& final_name) {
  static std::atomic<unsigned> counter{0};
  unsigned char random[6] = {};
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
  return "." + final_name + "." + hex + ".tmp";
}

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// What a replacement puts into its open temporary (`fd`, at `temp_path`); errno-style failures
// travel as texts.
using Filler =
    std::function<std::expected<void, std::string>(int fd, const std::filesystem::path& temp)>;

// The one way a file is replaced whole: a new temporary beside `path`, created with its final
// permission bits, filled, flushed, renamed over `path`, and the folder flushed. On failure `path`
// is untouched and the temporary is removed.
std::expected<void, std::string> replace_through_temporary(const std::filesystem::path& path,
                                                           mode_t mode, ModeRule rule,
                                                           const Filler& fill) {
  const std::string final_name = path.filename().string();
  if (final_name.empty() || final_name == "." || final_name == "..") {
    return std::unexpected(error_text(EISDIR));
  }
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // Every step works relative to the one folder, even if its path is changed meanwhile.
  unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(error_text(errno));

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temporary_name(final_name);
    do {
      fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  }
  if (fd < 0) return std::unexpected(error_text(EEXIST));

  unique_fd file(fd);
  std::expected<void, std::string> done;
  if (rule == ModeRule::exact) {
    // The mask may have narrowed the bits; they are set before any byte is written.
    struct stat info;
    if (::fstat(fd, &info) != 0 || ((info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)) {
      done = std::unexpected(error_text(errno));
    }
  }
  if (done) done = fill(fd, folder / temp);
  if (done && fsync_retry(fd) != 0) done = std::unexpected(error_text(errno));
  // A failing close can report a write the system deferred.
  if (::close(file.release()) != 0 && done && errno != EINTR) {
    done = std::unexpected(error_text(errno));
  }
  if (done && ::renameat(dir.get(), temp.c_str(), dir.get(), final_name.c_str()) != 0) {
    done = std::unexpected(error_text(errno));
  }
  if (!done) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return done;
  }
  // The new file is in place; flushing the folder makes the rename survive a power cut. A
  // failure here cannot bring the old file back, so the write counts as done.
  (void)fsync_retry(dir.get());
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode, ModeRule rule) {
  return replace_through_temporary(path, mode, rule, [bytes](int fd, const std::filesystem::path&) {
    return write_all(fd, bytes) ? std::expected<void, std::string>()
                                : std::unexpected(error_text(errno));
  });
}

std::expected<void, std::string> replace_with_copy(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  // The copy gives the temporary the source's permission bits.
  return replace_through_temporary(
      to, 0600, ModeRule::before_umask,
      [&from](int, const std::filesystem::path& temp) -> std::expected<void, std::string> {
        if (auto copied = fs::copy_file(from, temp); !copied) {
          return std::unexpected(copied.error());
        }
        return {};
      });
}

}  // namespace jorv::fs
