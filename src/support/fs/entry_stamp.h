#pragma once
// What tells one file or folder from every other, also from one made later under the same inode
// number (the file handle carries the inode's generation, and a re-made inode gets a new birth
// time), and what shows that it changed since it was looked at.
//
// Thread safety: free functions without shared state; callable from any thread.

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace jorv::fs {

struct Timestamp {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  auto operator<=>(const Timestamp&) const = default;
};

// The system's clock, read so that whatever changes after it returns is stamped later than the
// time it gives (it waits for the next tick of the clock that file systems stamp changes with, a
// few milliseconds at most).
Timestamp now();

struct EntryStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  // Each empty where the file system gives none.
  std::optional<Timestamp> birth;
  std::string handle;  // the file handle's type and bytes, in hex
  mode_t type = 0;     // the S_IFMT bits
  std::uint64_t size = 0;
  Timestamp mtime;
  Timestamp ctime;
  // Neither removable nor renamable: immutable or append-only.
  bool locked = false;
  // The root of a mount, which no removal enters.
  bool mount_root = false;
  // The mount the entry was seen on and the file system's kind (statfs's magic), each 0 where the
  // system does not say. Device and inode numbers, and the handles of some file systems, are
  // handed out per mount: they tell entries apart only within the mount they were read on.
  std::uint64_t mount = 0;
  bool mount_unique = false;  // the kernel's never reused id, not the slot a later mount may take
  std::uint64_t fs_kind = 0;

  bool is_folder() const;
};

// The entry at `path` (a link itself, not followed); none when nothing stands there.
std::optional<EntryStamp> stamp_entry(const std::filesystem::path& path);
// The entry `name` in the open folder `folder_fd`, a link not followed.
std::optional<EntryStamp> stamp_entry_at(int folder_fd, const char* name);

// True when both stamps, read in this boot on one mount, provably name one entry: the same device
// and inode, and the same birth time and file handle wherever both stamps have them, at least one
// of the two being there. Where neither is, a re-made entry could pass for the old one: false.
bool same_entry(const EntryStamp& a, const EntryStamp& b);

enum class Sameness {
  same,     // provably the entry that was stamped
  other,    // provably not
  unknown,  // nothing the file system keeps can tell
};

// Whether `now` is the entry stamped as `then`, which was read earlier, in this boot or (with
// `same_boot` false) in one before it. Device and inode numbers count only where both stamps were
// read on one mount in this boot; elsewhere the birth time and, where the file system keeps them
// from one mount to the next, the file handle decide. A stamp from a program that noted no mount
// is compared as it compared it: on device and inode first.
Sameness compare_entries(const EntryStamp& now, const EntryStamp& then, bool same_boot);

// This boot's id (the kernel's random boot id); empty where the system gives none.
const std::string& boot_id();

// Visits every entry below the folder at `path`, depth first, with its path relative to `path`;
// the roots of mounts inside are visited but not entered, and links are not followed. `visit`
// returns false to stop the walk. Fails when a folder cannot be read.
std::expected<void, std::string> walk_below(
    const std::filesystem::path& path,
    const std::function<bool(const std::string& relative, const EntryStamp& stamp)>& visit);

// Removes the entry at `path` (a file, a link, or a folder with everything in it) on its own file
// system only: a file system mounted inside is neither entered nor removed, and what the system
// refuses to remove (an immutable file) stays, with the folders that lead to it. True when nothing
// of the entry is left.
bool remove_on_own_file_system(const std::filesystem::path& path);

}  // namespace jorv::fs
