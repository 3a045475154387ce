#pragma once
// Listing folders, and walking a tree one folder at a time: down by name, back up through "..",
// holding only the folder in hand, so that a tree of any depth needs a few descriptors. Climbing
// checks that ".." is still the folder the walk came down from, so that a folder moved meanwhile
// cannot lead the walk out of the tree. Shared by folder removal (fs.cpp) and folder copies
// (copy_tree.cpp); used inside src/support/fs only.
//
// Thread safety: free functions without shared state.

#include <dirent.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/unique_fd.h"

namespace jorv::fs::detail {

// A folder's identity.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

std::expected<FolderId, std::string> folder_id(int fd);

// Opens ".." of the folder `fd`, which must be `expected`; otherwise fails with "Folder was moved
// while it was being <doing>".
std::expected<unique_fd, std::string> climb(int fd, const FolderId& expected,
                                            std::string_view doing);

// One entry of a folder listing, with the type the listing gives (DT_UNKNOWN where it gives none).
struct Entry {
  std::string name;
  unsigned char type;
  ino_t ino;
};

// The entries of the folder that `listing` holds, "." and ".." left out, read whole. The listing is
// read from where it stands: a fresh one starts at the beginning. Every listing of src/support/fs
// reads through here.
std::expected<std::vector<Entry>, std::string> read_entries(DIR* listing);

}  // namespace jorv::fs::detail
