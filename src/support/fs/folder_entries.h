#pragma once
// Folder listings that carry what the listing itself knows of each entry's type, so that a caller
// looking for regular files asks the system about links and unknown entries only.
//
// Thread safety: free functions without shared state; callable from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace jorv::fs {

// The type an entry has as listed, links not followed; `unknown` where the file system does not
// say.
enum class EntryType : std::uint8_t { regular, folder, link, other, unknown };

struct FolderEntry {
  std::string name;
  EntryType type = EntryType::unknown;
};

// The entries of the folder at `path` ("." and ".." left out) in the file system's own order,
// read whole so that no listing stays open. Unlike `list_folder`, a link at `path` is followed:
// the caller names a folder it reads from, not one it changes.
std::expected<std::vector<FolderEntry>, std::string> list_entries(
    const std::filesystem::path& path);

// True when `path`, links followed, is a regular file.
bool is_regular_followed(const std::filesystem::path& path);

}  // namespace jorv::fs
