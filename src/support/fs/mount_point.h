#pragma once
// Whether a folder is the root of a mount: such a folder cannot be renamed, so it cannot be
// replaced by a complete new one and is changed inside instead.
//
// Thread safety: free functions without shared state; callable from any thread.

#include <filesystem>

namespace jorv::fs {

// True when the folder at `path` (a link there not followed) is where a file system is mounted,
// a bind mount of a folder of the same file system included where the system says so. False when
// it cannot be told, and for anything that is not a folder.
bool is_mount_point(const std::filesystem::path& path);

}  // namespace jorv::fs
