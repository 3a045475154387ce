#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "support/fs/fs.h"

namespace jorv::fs {
namespace {

// A fresh hidden name inside `parent`; hidden so that nothing scanning the folder takes a
// half-built replacement for an installed one.
std::filesystem::path hidden_name(const std::filesystem::path& parent, std::string_view kind) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string name = ".jorv-";
  name += kind;
  name += '-';
  for (int i = 0; i < 2; ++i) {
    std::uint32_t bits = random();
    for (int j = 0; j < 8; ++j, bits >>= 4) name += kHex[bits & 15];
  }
  return (parent.empty() ? std::filesystem::path(".") : parent) / name;
}

std::unexpected<std::string> failure(int errnum) { return std::unexpected(error_text(errnum)); }

// Without an exchange in one step: the old entry is renamed aside first and put back when the new
// one cannot take its place.
std::expected<std::optional<std::filesystem::path>, std::string> swap_in_two_steps(
    const std::filesystem::path& staged, const std::filesystem::path& dest) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno != ENOENT) return failure(errno);
    if (::rename(staged.c_str(), dest.c_str()) != 0) return failure(errno);
    return std::nullopt;
  }
  const auto aside = hidden_name(dest.parent_path(), "old");
  if (::rename(dest.c_str(), aside.c_str()) != 0) return failure(errno);
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    const int saved = errno;
    ::rename(aside.c_str(), dest.c_str());
    return failure(saved);
  }
  return aside;
}

}  // namespace

std::expected<std::filesystem::path, std::string> make_staging_dir(
    const std::filesystem::path& parent) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = hidden_name(parent, "staging");
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) return failure(errno);
  }
  return failure(EEXIST);
}

std::expected<std::optional<std::filesystem::path>, std::string> swap_into_place(
    const std::filesystem::path& staged, const std::filesystem::path& dest) {
#ifdef __linux__
  // Exchanging the two names leaves no moment without an installation at `dest`.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
      return staged;
    }
    if (errno != ENOENT) break;
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
      return std::nullopt;
    }
    // Something appeared at `dest` in between: exchange with it after all.
    if (errno != EEXIST) return failure(errno);
  }
  // File systems without the exchange answer EINVAL.
  if (errno != EINVAL && errno != ENOSYS) return failure(errno);
#endif
  return swap_in_two_steps(staged, dest);
}

std::expected<void, std::string> replace_with_copy(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  std::filesystem::path temp;
  for (int attempt = 0;; ++attempt) {
    temp = hidden_name(to.parent_path(), "copy");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt == 15) return failure(errno);
  }
  auto fail = [&](std::string text) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto copied = fs::copy_file(from, temp); !copied) return fail(copied.error());
  // Flushed before the rename, so that a crash leaves the old file or the whole new one.
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(error_text(errno));
  const int synced = ::fsync(fd);
  const int sync_error = errno;
  ::close(fd);
  if (synced != 0) return fail(error_text(sync_error));
  if (::rename(temp.c_str(), to.c_str()) != 0) return fail(error_text(errno));
  return {};
}

}  // namespace jorv::fs
