#pragma once
// File-system building blocks whose failures are the program's readable texts:
// the system's description, " (os error ", the number, ")".
//
// Thread safety: free functions without shared state; callable from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fs/unique_fd.h"

namespace jorv::fs {

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// "No such file or directory (os error 2)".
std::string error_text(int errnum);
std::string error_text(const std::error_code& ec);

// Whole file as bytes.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path);
// Whole file, which must be valid UTF-8 (else kInvalidUtf8).
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);
// Whole regular file of at most `max_bytes`; a larger one fails with "file is larger than <n>
// bytes" before it is read, anything but a regular file with "not a regular file" without waiting.
std::expected<std::string, std::string> read_bytes_limited(const std::filesystem::path& path,
                                                           std::size_t max_bytes);
// The same, and the bytes must be valid UTF-8 (else kInvalidUtf8).
std::expected<std::string, std::string> read_text_limited(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

// Writes a whole file in place: created (`mode` before the umask) or truncated, then written. No
// temporary file and no rename, so a failure can leave a truncated file.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, mode_t mode = 0666);

// Creates a folder with its missing parents (0777 before the umask); an existing folder, also one
// made by another thread at the same moment, is no failure.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& path);

// --- remove_tree.cpp: the one removal of a folder with everything in it.
//
// Every removal stays on the file system of the folder it was given: a file system mounted inside
// (a second drive, a share, a bind mount) is never entered, so nothing on it is removed. That
// mount, and whatever else cannot be removed (an immutable file), stays with the folders that lead
// to it; everything else goes, and the failure names the first thing left. Symbolic links are
// removed, never followed. The work grows with the number of entries, however wide the folders,
// and a few descriptors suffice whatever the depth.

// Removes a folder with everything in it, or a link at `path` itself. A folder that is itself the
// root of a mount is not entered. A file there fails with "Not a directory (os error 20)".
std::expected<void, std::string> remove_dir_all(const std::filesystem::path& path);

// Removes everything inside the folder open at `folder_fd`, which stays. Works through
// descriptors only, so a path renamed meanwhile redirects nothing; the failure names what it left
// by its path below that folder.
std::expected<void, std::string> remove_dir_contents(int folder_fd);

// Removes whatever stands at `path`: a file, a link, or a folder as `remove_dir_all` does. Nothing
// there is no failure.
std::expected<void, std::string> remove_entry(const std::filesystem::path& path);

// What keeps a removal from taking an entry.
enum class Obstacle {
  mount,   // a file system is mounted there
  locked,  // immutable or append-only (so is everything a folder of this kind holds)
  failed,  // the system refused for another reason
};
struct Unremovable {
  std::filesystem::path path;
  Obstacle why = Obstacle::mount;
};

// Looks, without changing anything, for what `remove_dir_all` would have to leave of the entry at
// `path`: the entry itself or the first entry below it that is a mount's root (or lies on another
// mount), or that is immutable or append-only. None when nothing is in the way. Fails with the
// system's text when the entry or a folder below it cannot be read.
std::expected<std::optional<Unremovable>, std::string> find_unremovable(
    const std::filesystem::path& path);

// Opens the folder `name` inside the open folder `folder_fd`, without following a link there.
std::expected<unique_fd, std::string> open_folder_at(int folder_fd, const std::string& name);
// Creates the folder `name` (`mode` before the umask; nothing may stand there) inside the open
// folder `folder_fd` and opens it.
std::expected<unique_fd, std::string> create_folder_at(int folder_fd, const std::string& name,
                                                       mode_t mode);

// Removes one file (or a link itself).
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// Asked by a long copy between its pieces: true gives up the copy, which then fails with the
// text of ECANCELED ("Operation canceled (os error 125)") and leaves no temporary. Called on the
// copying thread; it must not wait.
using StopAsked = bool (*)();

// Copies one whole file, keeping the source's permission bits; returns the number of bytes copied.
// Works as `copy_file_outcome` (copy.cpp) does.
// Call it qualified (`fs::copy_file`): argument lookup also finds std::filesystem::copy_file.
std::expected<std::uint64_t, std::string> copy_file(const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    StopAsked stop = nullptr);

// The names in a folder, "." and ".." left out, in listing order, read whole so that no listing
// stays open. `list_folder` opens `path` without following a link there; `list_names` reads the
// open folder `folder_fd` and leaves that descriptor as it was.
std::expected<std::vector<std::string>, std::string> list_folder(const std::filesystem::path& path);
std::expected<std::vector<std::string>, std::string> list_names(int folder_fd);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// --- atomic_write.cpp: files replaced whole.
// How `replace_file` sets the new file's permission bits.
enum class ModeRule {
  before_umask,  // `mode` less the process's file-creation mask, as a new file gets
  exact,         // exactly `mode`, whatever the mask (for files that hold credentials)
};

// Replaces a whole file in one step, so that a crash or a full disk never leaves a truncated one:
// the bytes go to a new temporary file in the same folder, created with its final permission
// bits, are flushed to the disk, and the temporary is renamed over `path`; then the folder is
// flushed. On failure `path` is untouched and the temporary is removed. A link at `path` is
// replaced, not followed. A regular file that is replaced hands its permission bits on (set-id bits
// left out), unless the rule is `exact`; `mode` with the rule is for a new file.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode = 0666,
                                              ModeRule rule = ModeRule::before_umask);

// Like `replace_file` (0666 before the umask), for a place that someone else names: a regular file
// or a link there is replaced (the link itself, never written through); anything else there (a
// FIFO, a device, a folder) fails with "the destination path is not a regular file" before a byte
// is written. The place is never opened, so nothing there can make this wait.
std::expected<void, std::string> replace_regular_file(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode = 0666);

// Removes from `folder` the temporaries that a crash left behind, of the calls above and of file
// copies alike: this user's regular files named as those calls name them and last changed more
// than `age` ago. For a folder of the program's own (the data directory).
// Younger ones may belong to a replacement still under way. Nothing else is touched; failures are
// ignored.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              std::chrono::seconds age = std::chrono::hours(1));

// --- stream_file.cpp: a file written piece by piece (downloads).

// A file open for writing, closed when it goes out of scope.
class StreamFile {
 public:
  // Creates `path` (`mode` before the umask) or truncates it. A symbolic link at `path` is
  // refused ("Too many levels of symbolic links"), never followed: the folder may be shared.
  static std::expected<StreamFile, std::string> create_nofollow(const std::filesystem::path& path,
                                                                mode_t mode = 0666);
  // Creates `path`, which must not exist yet (0600): whatever stands there already, a file, a
  // link or a FIFO, fails the call and is neither opened nor written.
  static std::expected<StreamFile, std::string> create_new(const std::filesystem::path& path);
  // Creates `name` inside the open folder `folder_fd` (`mode` before the umask; nothing may stand
  // there), open for reading too (`finish`).
  static std::expected<StreamFile, std::string> create_new_at(int folder_fd,
                                                              const std::string& name,
                                                              mode_t mode = 0600);
  StreamFile(StreamFile&& other) noexcept;
  StreamFile& operator=(StreamFile&& other) noexcept;
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  ~StreamFile();

  // Appends all of `bytes`.
  std::expected<void, std::string> write(std::string_view bytes);
  // Closes the file, reporting a write failure the system deferred until now.
  std::expected<void, std::string> close();
  // For a file of `create_new_at`: ends the writing and hands over its descriptor, set to the first
  // byte, for reading what was written. (The file is read back at once, never flushed.)
  std::expected<unique_fd, std::string> finish();

 private:
  explicit StreamFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The space free for this user on the file system that holds the open file or folder `fd`, and
// the size of its blocks; none where the file system reports no size at all (a few FUSE ones do),
// which is left to say "full" when it is.
struct FreeSpace {
  std::uint64_t bytes = 0;
  std::uint64_t block = 0;
};
std::expected<std::optional<FreeSpace>, std::string> free_space(int fd);

// --- private_dir.cpp: working folders in a shared folder.

// A new folder of this user's alone (0700) in `parent`, named `prefix` and sixteen random and check
// digits, held by `fd` and locked while `fd` is open, also against a crash (only this user can
// open it, so nobody else can hold that lock): work inside it goes through
// `fd`, so that renaming or replacing its path (which anyone who may write to `parent` can do)
// redirects nothing.
struct PrivateDir {
  std::filesystem::path path;
  unique_fd fd;
};
std::expected<PrivateDir, std::string> make_private_dir(const std::filesystem::path& parent,
                                                        std::string_view prefix);

// Removes everything in the folder through its descriptor, then its name if that still names it,
// and lets it go. Failures are ignored.
void remove_private_dir(PrivateDir& dir);

// Removes the folders of `make_private_dir` with this prefix in `parent` that belong to this user,
// still have the mode 0700 and carry the check digits of its names, and that nobody holds: those
// of killed processes. Anything else named alike stays. Failures are ignored.
void remove_unheld_private_dirs(const std::filesystem::path& parent, std::string_view prefix);

// --- staging.cpp: replacing a folder only by a complete new one.

// A new, empty folder beside `dest` (0777 before the umask) in which its replacement is built on
// the same file system. Its hidden name says whose it is (".jorv-staging-<random>-<dest's name>"),
// and it stays locked while `lock` is open, so that a crash's leftover can be told from a build
// in progress.
struct StagingDir {
  std::filesystem::path path;
  unique_fd lock;
};
std::expected<StagingDir, std::string> make_staging_dir(const std::filesystem::path& dest);

// Cleans up after a crash in an earlier replacement of `dest`: removes its staging folders that
// nobody holds (a link or a file under such a name itself, never followed), its set-aside copies
// (".jorv-old-<random>-<dest's name>") and the removals in its folder that a crash cut short. A
// set-aside copy goes back to `dest` instead only when the crash fell between the two renames of
// a swap: nothing stands at `dest` and the copy's staging partner is still there, unheld. One
// whose partner is gone was on its way to removal, so an empty place is the user's choice and
// stays empty; one whose partner is held belongs to a swap under way and stays as it is. Only
// entries of this user whose names this program made are touched (their digits carry a check,
// leftover_names.h): a look-alike stays as it is and is never put back. Does what it can; a
// leftover that cannot be removed stays.
void recover_leftovers(const std::filesystem::path& dest);

// Whether `name` is that of a staging folder of `make_staging_dir`, for any place.
bool is_staging_dir_name(std::string_view name);

// Puts `staged` in the place of `dest` in one step, `dest` being in the same folder or on the same
// file system. What stood at `dest` (a folder, a file or a link, which is not followed) is moved
// aside, and its new path is returned for the caller to remove; nothing when nothing stood there.
// On failure both stay as they were. Where the system cannot exchange two names in one step, the
// old entry is first renamed to a set-aside name that recover_leftovers knows, paired with
// `staged`, which must then be a staging folder of `dest` itself (else this fails with EINVAL's
// text before anything changes): its name is what disappears at the move-in, so that a later
// start can tell a crash before it from one after it. Once `staged` is in place the old entry is
// renamed on to a removal's name (as `remove_dir_through_aside` names it), so that what is returned
// is never put back, however little of it a crash leaves.
std::expected<std::optional<std::filesystem::path>, std::string> swap_into_place(
    const std::filesystem::path& staged, const std::filesystem::path& dest);

// --- remove_aside.cpp: removals that leave no half of a folder at its place.

// Removes the folder at `path` with everything in it so that it leaves its place at once: it is
// locked if the lock is free (never waited for: another account may hold it), renamed to a hidden
// name beside it (".jorv-removing-<16 hex digits>-<name>") and only then emptied and removed. A
// removal cut short leaves only that hidden name, which `remove_abandoned_removals` clears and
// nothing ever puts back. A link or a file at `path` is removed as `remove_dir_all` removes it (a
// link itself; a file fails with "Not a directory").
std::expected<void, std::string> remove_dir_through_aside(const std::filesystem::path& path);

// Finishes in `folder` the removals of `remove_dir_through_aside` that nobody holds any more (a
// killed process's): this user's entries under names this program made. Failures are ignored.
void remove_abandoned_removals(const std::filesystem::path& folder);

// Everything a crash can leave in `folder` of the calls above and of `make_staging_dir` and
// `swap_into_place`: abandoned removals go, and `recover_leftovers` runs for every place that has
// staging folders or set-aside copies there. For the start of the program, which knows no names.
void recover_all_leftovers(const std::filesystem::path& folder);

// --- copy_tree.cpp: folder copies.

// Copies the folder `src` into `dst` (created with its parents), recursively, in listing order;
// files keep their permission bits. The first failure ends the copy; what was copied stays.
// Symbolic links inside `src` are refused, not followed. A few descriptors suffice whatever the
// tree's depth.
std::expected<void, std::string> copy_tree(const std::filesystem::path& src,
                                           const std::filesystem::path& dst);
// The same between two open folders, working through descriptors only; both stay open.
std::expected<void, std::string> copy_tree_fds(int src_fd, int dst_fd);

// --- copy.cpp: file copies.

// When the bytes of a new file are flushed to the disk. `each_file`: before the file takes its
// place, so that after a crash the old file or the new one is there. `by_caller`: later, by the
// caller, for many new files at once (`flush_file_system`).
enum class Flush { each_file, by_caller };

struct CopyOutcome {
  std::uint64_t bytes = 0;
  // Source and target were one file (same device and inode, links followed): it was left as it
  // is and counts as copied.
  bool same_file = false;
};

// Copies a regular file's contents and permission bits to `to` through a new temporary beside it,
// renamed over `to` only when complete: a failed copy (a full disk) leaves `to` as it was and no
// partial file. At most the size that the source reports when it is opened is copied, so a file
// that reports none (procfs) gives an empty copy, and the source's holes stay holes. The bytes go
// by a clone where the file system can, else by an in-kernel copy, else by a read/write loop.
// Nothing waits: a source that is not a regular file (a FIFO, a device, a folder) fails before any
// byte is read, and so does a target that is neither a regular file nor a link (a link there is
// replaced itself, never written through). `stop` is asked before the copy and between its
// pieces (at most 16 MiB each), so that even a copy of many gigabytes gives up at once.
std::expected<CopyOutcome, std::string> copy_file_outcome(const std::filesystem::path& from,
                                                          const std::filesystem::path& to,
                                                          Flush flush = Flush::each_file,
                                                          StopAsked stop = nullptr);

// The same for a source already open at `in` (read from its first byte, with pread).
std::expected<CopyOutcome, std::string> copy_open_file(int in, const std::filesystem::path& to,
                                                       Flush flush = Flush::each_file,
                                                       StopAsked stop = nullptr);

// What `remove_unheld_copy_temporaries` found.
struct CopyTemporarySweep {
  bool folder_missing = false;  // nothing stands at the folder's path (or a part of it is a file)
  std::size_t left = 0;         // this user's marked temporaries that stay: held, or not removable
};

// A copy's temporary is locked while the copy runs. This removes from `folder` the temporaries of
// copies that nobody holds any more (a killed copy's), if they are this user's regular files
// under names this program made (their digits carry a check); failures of single removals are
// counted in `left`, one to open or list the folder is given as text. Works at once, whatever the
// temporaries' age.
std::expected<CopyTemporarySweep, std::string> remove_unheld_copy_temporaries(
    const std::filesystem::path& folder);

// Flushes everything written to the file system that holds `path` (a folder) to the disk: one
// flush for many copies made with `Flush::by_caller`, before anything depends on them.
std::expected<void, std::string> flush_file_system(const std::filesystem::path& path);

}  // namespace jorv::fs
