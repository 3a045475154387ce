#pragma once
// Whether two looks at the file system saw one entry. Used inside src/support/fs only.
//
// Thread safety: a pure function.

#include <sys/stat.h>

namespace jorv::fs::detail {

// True when `a` and `b` describe the same file: same device and inode, whatever its names.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace jorv::fs::detail
