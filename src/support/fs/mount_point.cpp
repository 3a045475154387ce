#include "support/fs/mount_point.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace jorv::fs {

bool is_mount_point(const std::filesystem::path& path) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) == 0 &&
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return S_ISDIR(info.stx_mode) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  // Without the system's word: a folder on another device than its parent is a mount's root.
  struct stat self {
  }, parent{};
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((path / "..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

}  // namespace jorv::fs
