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

}  // namespace jorv::fs
