#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fs/fs.h"
#include "support/fs/leftover_names.h"
#include "support/fs/names.h"
#include "support/fs/same_file.h"
#include "support/fs/stable_hash.h"
#include "support/fs/unique_fd.h"

namespace jorv::fs {
namespace {

using detail::same_file;

// Leftovers are hidden, so that nothing scanning the folder takes a half-built or set-aside copy
// for an installed one, and named for their place (leftover_names.h), so that the next
// replacement of the same place can tell them from everything else.
constexpr std::string_view kStaging = detail::kStagingKind;
constexpr std::string_view kAside = detail::kAsideKind;
// Owner names longer than this stand as a digest, so that the whole name stays within 255 bytes.
constexpr std::size_t kLongestOwner = 200;

std::string owner_tag(const std::filesystem::path& dest) {
  const std::string name = dest.filename().string();
  if (name.size() <= kLongestOwner) return name;
  char text[24];
  std::snprintf(text, sizeof text, "#%016llx", static_cast<unsigned long long>(stable_hash(name)));
  return text;
}

std::filesystem::path folder_of(const std::filesystem::path& dest) {
  const auto parent = dest.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// A fresh name of this kind for `dest`, beside it.
std::filesystem::path leftover_name(const std::filesystem::path& dest, std::string_view kind) {
  return folder_of(dest) / detail::leftover_name(kind, owner_tag(dest));
}

// Whether `name` is a leftover of this kind for the place whose tag is `tag`.
bool is_leftover(std::string_view name, std::string_view kind, std::string_view tag) {
  return detail::leftover_owner(name, kind) == tag;
}

std::unexpected<std::string> failure(int errnum) { return std::unexpected(error_text(errnum)); }

// Removes the folder open at `held` (whose status is `st`) and named `name` in `parent`: its
// contents through the descriptor, then the name, if it still names that folder.
void remove_held(int parent, const std::string& name, int held, const struct stat& st) {
  if (!remove_dir_contents(held)) return;
  struct stat named {};
  if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, named)) {
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
}

// The set-aside name for the old entry at `dest` when `staged` takes its place: paired with
// `staged`, a staging folder of `dest`, whose name is gone the moment it moves in. A later start
// puts the copy back only while that name still stands. A staging folder that merely held the new
// entry would outlive the move-in and take a crash after it for one before: none then.
std::optional<std::filesystem::path> aside_name(const std::filesystem::path& staged,
                                                const std::filesystem::path& dest) {
  const std::string name = staged.filename().string();
  if (!is_leftover(name, kStaging, owner_tag(dest))) return std::nullopt;
  const auto paired = detail::partner_name(name, kStaging, kAside);
  if (!paired) return std::nullopt;
  return folder_of(dest) / *paired;
}

// Without an exchange in one step: the old entry is renamed aside first and put back when the new
// one cannot take its place. A crash in between leaves it aside while its staging partner still
// stands, which is how recover_leftovers knows to put it back. Once the new entry is in place,
// the old one is marked for removal by one more rename, so that it never goes back half removed.
std::expected<std::optional<std::filesystem::path>, std::string> swap_in_two_steps(
    const std::filesystem::path& staged, const std::filesystem::path& dest) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno != ENOENT) return failure(errno);
    if (::rename(staged.c_str(), dest.c_str()) != 0) return failure(errno);
    return std::nullopt;
  }
  // Without a partner, a crash between the two renames could not be told from one after them.
  const auto paired = aside_name(staged, dest);
  if (!paired) return failure(EINVAL);
  const auto& aside = *paired;
  if (rename_no_replace(dest, aside) != 0) return failure(errno);
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    const int saved = errno;
    (void)rename_no_replace(aside, dest);
    return failure(saved);
  }
  unique_fd folder(::open(folder_of(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return aside;
  const auto marked = detail::rename_to_removal(folder.get(), aside.filename().string());
  if (!marked) return aside;
  return folder_of(dest) / *marked;
}

// What a partner staging folder tells about a set-aside copy.
enum class Partner {
  gone,    // the new entry moved into place: the copy aside is on its way to removal
  stale,   // a crash between the two renames: the copy aside is the installation
  in_use,  // a replacement is under way: the copy aside is its own
};

Partner partner_state(int folder, const std::string& aside) {
  const auto name = detail::partner_name(aside, kAside, kStaging);
  if (!name) return Partner::gone;
  unique_fd held(::openat(folder, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!held || ::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid()) return Partner::gone;
  if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return Partner::in_use;
  return Partner::stale;
}

}  // namespace

std::expected<StagingDir, std::string> make_staging_dir(const std::filesystem::path& dest) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    StagingDir staging;
    staging.path = leftover_name(dest, kStaging);
    if (::mkdir(staging.path.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return failure(errno);
    }
    staging.lock =
        unique_fd(::open(staging.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging.lock.get() < 0) return failure(errno);
    // Held until the descriptor closes, also by a crash: a staging folder nobody holds is stale.
    // Whoever else may open the new folder could lock it first; it is left for another name
    // rather than used unheld, which a clean-up would take for stale.
    if (::flock(staging.lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return failure(errno);
      ::rmdir(staging.path.c_str());
      continue;
    }
    // A cleanup of another installation may have taken the new folder for stale in between.
    struct stat held {
    }, named{};
    if (::fstat(staging.lock.get(), &held) == 0 && ::lstat(staging.path.c_str(), &named) == 0 &&
        same_file(held, named)) {
      return staging;
    }
  }
  return failure(EEXIST);
}

bool is_staging_dir_name(std::string_view name) {
  return detail::leftover_owner(name, kStaging).has_value();
}

void recover_leftovers(const std::filesystem::path& dest) {
  const auto folder = folder_of(dest);
  const std::string tag = owner_tag(dest);
  unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  const auto names = list_names(fd.get());
  if (!names) return;
  // Only what this program made (its names carry check digits) and this user owns is touched:
  // anything else named alike stays as it is.
  const uid_t me = ::geteuid();
  auto ours = [&](const std::string& name, struct stat& st) {
    return ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == me;
  };
  std::vector<std::string> staging, aside;
  for (const std::string& name : *names) {
    if (is_leftover(name, kStaging, tag)) staging.push_back(name);
    if (is_leftover(name, kAside, tag)) aside.push_back(name);
  }

  // A set-aside copy goes back only after a crash between the two renames of a swap: its staging
  // partner still stands and the place is empty. Once the new copy had moved in, an empty place
  // is the user's doing (a tool deleted or renamed), and the copy aside may be half removed.
  // Set-aside copies go first: the partner is what tells.
  struct stat st {};
  bool empty = ::lstat(dest.c_str(), &st) != 0 && errno == ENOENT;
  for (const std::string& name : aside) {
    struct stat there {};
    if (!ours(name, there)) continue;
    const Partner partner = partner_state(fd.get(), name);
    if (partner == Partner::in_use) continue;
    if (partner == Partner::stale && empty && rename_no_replace(folder / name, dest) == 0) {
      empty = false;
      continue;
    }
    // A swap also sets aside a file or a link that stood at the place.
    if (S_ISDIR(there.st_mode)) {
      (void)remove_dir_through_aside(folder / name);
    } else {
      ::unlinkat(fd.get(), name.c_str(), 0);
    }
  }
  for (const auto& name : staging) {
    struct stat there {};
    if (!ours(name, there)) continue;
    // An exchange leaves what stood at the place under the staging name: a link there goes
    // itself, and what it points to stays.
    if (!S_ISDIR(there.st_mode)) {
      ::unlinkat(fd.get(), name.c_str(), 0);
      continue;
    }
    unique_fd held(
        ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || st.st_uid != me) continue;
    // A staging folder still locked belongs to an installation that is running.
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_held(fd.get(), name, held.get(), st);
  }
  // Removals of set-aside copies that a crash cut short are finished, never put back.
  remove_abandoned_removals(folder);
}

std::expected<std::optional<std::filesystem::path>, std::string> swap_into_place(
    const std::filesystem::path& staged, const std::filesystem::path& dest) {
  // Exchanging the two names leaves no moment without an installation at `dest`.
  const auto swapped = swap_names(staged, dest);
  if (!swapped) return std::unexpected(swapped.error());
  if (*swapped == NameSwap::exchanged) return staged;
  if (*swapped == NameSwap::placed) return std::nullopt;
  return swap_in_two_steps(staged, dest);
}

}  // namespace jorv::fs
