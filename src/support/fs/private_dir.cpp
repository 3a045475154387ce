// Private working folders in a shared folder (the temporary directory), held by descriptor and
// locked while in use, so that a killed process's folder can be told from one in use.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The prefix, then random and check digits (leftover_names.h): a folder that someone else named
// in the same form is not taken for a working folder.
constexpr std::size_t kRandomDigits = 8;

bool is_private_dir_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + 2 * kRandomDigits && name.starts_with(prefix) &&
         detail::check_digits_match(name.substr(prefix.size()), prefix);
}

// Removes the folder open at `fd` and named `name` in `parent`: its contents through the
// descriptor, then the name, if it still names that folder.
void remove_held(int parent, const std::string& name, int fd) {
  if (!remove_dir_contents(fd)) return;
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) == 0 &&
      ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

std::expected<PrivateDir, std::string> make_private_dir(const std::filesystem::path& parent,
                                                        std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name =
        std::string(prefix) + detail::with_check_digits(detail::random_hex(kRandomDigits), prefix);
    const std::string pattern = (parent / name).string();
    if (::mkdir(pattern.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return failure(errno);
    }
    PrivateDir dir;
    dir.path = pattern;
    dir.fd = unique_fd(::open(pattern.c_str(), kFolderFlags));
    if (!dir.fd) return failure(errno);
    // Held until the descriptor closes, also by a crash: a folder nobody holds is a leftover.
    if (::flock(dir.fd.get(), LOCK_EX | LOCK_NB) != 0) return failure(errno);
    struct stat held {
    }, named{};
    if (::fstat(dir.fd.get(), &held) != 0) return failure(errno);
    // Between mkdir and open, whoever may rename entries of `parent` can put a folder of their
    // own at the name: only ours, as mkdir made it, is used.
    if (held.st_uid != ::geteuid() || (held.st_mode & 07777) != 0700) return failure(EPERM);
    // Another process's clean-up may have taken the new folder for a leftover before the lock.
    if (held.st_nlink > 0 && ::lstat(pattern.c_str(), &named) == 0 && same_file(held, named)) {
      return dir;
    }
  }
  return failure(EEXIST);
}

void remove_private_dir(PrivateDir& dir) {
  if (!dir.fd) return;
  unique_fd parent(::open(dir.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) {
    remove_held(parent.get(), dir.path.filename().string(), dir.fd.get());
  } else {
    (void)remove_dir_contents(dir.fd.get());
  }
  dir.fd.reset();
}

void remove_unheld_private_dirs(const std::filesystem::path& parent, std::string_view prefix) {
  unique_fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  const auto names = list_names(folder.get());
  if (!names) return;
  const uid_t me = ::geteuid();
  for (const std::string& name : *names) {
    if (!is_private_dir_name(name, prefix)) continue;
    unique_fd held(::openat(folder.get(), name.c_str(), kFolderFlags));
    struct stat st {};
    // Another account's folders, links, and folders whose mode is not that of a working
    // folder are not ours to remove.
    if (!held || ::fstat(held.get(), &st) != 0 || st.st_uid != me || (st.st_mode & 07777) != 0700) {
      continue;
    }
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_held(folder.get(), name, held.get());
  }
}

}  // namespace jorv::fs
