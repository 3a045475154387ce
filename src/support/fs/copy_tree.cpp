#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/fs/copy_contents.h"
#include "support/fs/descriptors.h"
#include "support/fs/folder_walk.h"
#include "support/fs/fs.h"
#include "support/fs/unique_fd.h"

namespace jorv::fs {
namespace {

std::unexpected<std::string> last_error() { return std::unexpected(error_text(errno)); }

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Copies the regular file `name` of folder `src` to `name` in folder `dst`, with its permission
// bits. A link is refused by O_NOFOLLOW; O_NONBLOCK keeps a FIFO from holding the copy.
std::expected<void, std::string> copy_entry_file(int src, int dst, const char* name) {
  unique_fd in(::openat(src, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  const mode_t perm = st.st_mode & 07777;
  unique_fd out(::openat(dst, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (out.get() < 0) return last_error();
  // A file system that keeps no permission bits of its own (FAT and exFAT drives, some FUSE
  // drivers) refuses to set them: the copy is whole without them.
  if (::fchmod(out.get(), perm) != 0 && errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) {
    return last_error();
  }
  if (auto copied = detail::copy_contents(in.get(), out.get(), st.st_size); !copied) {
    return std::unexpected(copied.error());
  }
  if (::close(out.release()) != 0 && errno != EINTR) return last_error();
  return {};
}

}  // namespace

std::expected<void, std::string> copy_tree(const std::filesystem::path& src,
                                           const std::filesystem::path& dst) {
  if (auto made = create_dir_all(dst); !made) return made;
  unique_fd from(::open(src.c_str(), kFolderFlags));
  if (from.get() < 0) return last_error();
  unique_fd to(::open(dst.c_str(), kFolderFlags));
  if (to.get() < 0) return last_error();
  return copy_tree_fds(from.get(), to.get());
}

std::expected<void, std::string> copy_tree_fds(int src_fd, int dst_fd) {
  unique_fd from = duplicate(src_fd);
  if (!from) return last_error();
  unique_fd to = duplicate(dst_fd);
  if (!to) return last_error();

  // One level per folder on the way down: its names and how far they are copied. Only the two
  // folders being worked in are held open, whatever the depth (folder_walk.h).
  struct Level {
    std::vector<std::string> names;
    std::size_t next = 0;
    detail::FolderId from_id, to_id;
  };
  std::vector<Level> levels;
  auto listed = list_names(from.get());
  if (!listed) return std::unexpected(listed.error());
  levels.emplace_back().names = std::move(*listed);
  while (true) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      if (levels.empty()) return {};
      auto up_from = detail::climb(from.get(), levels.back().from_id, "copied");
      if (!up_from) return std::unexpected(up_from.error());
      auto up_to = detail::climb(to.get(), levels.back().to_id, "copied");
      if (!up_to) return std::unexpected(up_to.error());
      from = std::move(*up_from);
      to = std::move(*up_to);
      continue;
    }
    const std::string& name = level.names[level.next++];
    struct stat st {};
    if (::fstatat(from.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) {
      if (auto copied = copy_entry_file(from.get(), to.get(), name.c_str()); !copied) {
        return copied;
      }
      continue;
    }
    auto from_id = detail::folder_id(from.get());
    if (!from_id) return std::unexpected(from_id.error());
    auto to_id = detail::folder_id(to.get());
    if (!to_id) return std::unexpected(to_id.error());
    unique_fd child_from(::openat(from.get(), name.c_str(), kFolderFlags));
    if (child_from.get() < 0) return last_error();
    if (::mkdirat(to.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    unique_fd child_to(::openat(to.get(), name.c_str(), kFolderFlags));
    if (child_to.get() < 0) return last_error();
    auto names = list_names(child_from.get());
    if (!names) return std::unexpected(names.error());
    level.from_id = *from_id;
    level.to_id = *to_id;
    from = std::move(child_from);
    to = std::move(child_to);
    levels.emplace_back().names = std::move(*names);
  }
}

}  // namespace jorv::fs
