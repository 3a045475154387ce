#pragma once
// What a footage collection has made and means to exchange, kept on disk while it runs so that a
// collection cut short by a crash or a kill can be settled at the program's next start: its
// staging folders from the moment they are made, and, from just before its first exchange, every
// exchange it will make with what identifies the new entry and the old one and shows a change (for
// an old folder, everything it holds), and the boot in which all of that was read. The
// records live in a folder of this user's alone ("collections", 0700) in the per-user data
// directory; each is replaced whole and flushed at every change, and a lock beside it says that its
// collection still runs.
//
// Thread safety: a CollectionJournal belongs to one collection on one thread; the free functions
// have no shared state.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/entry_stamp.h"
#include "support/fs/unique_fd.h"

namespace jorv::operations {

// A file or folder known by its device and inode, whatever it is named.
struct EntryId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const EntryId&) const = default;
};

// The identity of what stands at `path` (a link itself, not followed); none when nothing does.
std::optional<EntryId> entry_id(const std::string& path);
// The identity of the folder at `path`, links followed; none when no folder stands there.
std::optional<EntryId> folder_id(const std::string& path);

// A folder made by the collection, in which new entries wait for `target`, the folder they are
// bound for (for the footage folder replaced as a whole: the footage folder itself). `home` is
// the folder that holds the staging folder, as it was when the collection began: a start that
// finds another folder there (the project was moved) does not act.
struct RecordFolder {
  std::string staging;
  std::string target;
  std::optional<fs::EntryStamp> home;
  // Not written: set by a start that finds the working folders where the collection made them but
  // cannot prove `home` the same folder (changed, or on a drive mounted again whose entries
  // nothing identifies). They are the collection's by their names alone: what they hold is put
  // into an empty place or shown, never exchanged or removed.
  bool by_name = false;
};

// One entry below an old folder that the collection replaces, as it stood at the plan: its path
// below that folder and its stamp.
struct ListedEntry {
  std::string path;
  fs::EntryStamp stamp;
};

// One exchange: the new entry waiting at staging/name takes the place target/name, and the old
// entry that stood there goes to staging/name. An empty name stands for the staging folder and
// the target themselves (the footage folder replaced as a whole).
struct RecordMove {
  std::size_t folder = 0;
  std::string name;
  // None: the old entry only leaves its place (a footage folder changed entry by entry).
  std::optional<fs::EntryStamp> fresh;
  // None: nothing stood at the place.
  std::optional<fs::EntryStamp> old;
  // Everything below an old folder at the plan, sorted by path; none where no listing was kept (an
  // old entry that is no folder, or a record of a program that kept none).
  std::optional<std::vector<ListedEntry>> listing;
};

enum class Phase {
  staging,  // copies are being made; nothing of the user's has moved
  commit,   // the exchanges below are being made, from `since` on
  clean,    // every exchange is made; the old entries are being removed, from `since` on
};

struct CollectionRecord {
  // The boot the stamps were read in; empty where the record does not say.
  std::string boot;
  Phase phase = Phase::staging;
  fs::Timestamp since;
  std::vector<RecordFolder> folders;
  // In the order they are made.
  std::vector<RecordMove> moves;
  // Written by an earlier form of the program, which knew entries by device and inode alone: a
  // re-made entry can pass for one of its own, so nothing it names is removed or exchanged.
  bool earlier_form = false;
  // Not written: set while the collection's own process settles it (see moves.cpp).
  bool in_session = false;
};

// Whether the record's stamps were read in this boot, so that the mounts they name are this boot's.
bool stamped_this_boot(const CollectionRecord& record);

// Where a move's entries stand: the staging side, the target side, and where the old entry waits
// on a file system that cannot exchange two names in one step.
struct MovePaths {
  std::string from;
  std::string to;
  std::string aside;
};
MovePaths move_paths(const CollectionRecord& record, const RecordMove& move);

// Whether the folder `i` of the record is the footage folder replaced as a whole, its staging
// folder standing beside it; otherwise its staging folder lies inside its target, which is changed
// entry by entry.
bool replaced_whole(const CollectionRecord& record, std::size_t i);

// The folder beside a staging folder that holds replaced entries where no exchange exists.
std::string aside_folder(const std::string& staging);

std::string encode_record(const CollectionRecord& record);
std::optional<CollectionRecord> decode_record(const std::string& text);
// Reads the record in the file at `path` line by line, without its whole text in memory; none when
// it cannot be read or is no record.
std::optional<CollectionRecord> read_record(const std::filesystem::path& path);

// The entry of `listing` at `path`, none when the listing holds no such entry.
const ListedEntry* find_listed(const std::vector<ListedEntry>& listing, std::string_view path);
// Sorts a listing by path, for `find_listed`.
void sort_listing(std::vector<ListedEntry>& listing);

// The folder of the records, made (0700) when missing; it must be a folder of this user's.
std::expected<std::filesystem::path, std::string> collection_records_folder();

// The record of one running collection, held locked until it is closed or its process ends.
class CollectionJournal {
 public:
  // A new record under a fresh name; `id` names its staging folders too.
  static std::expected<CollectionJournal, std::string> open();
  CollectionJournal(CollectionJournal&&) = default;
  CollectionJournal& operator=(CollectionJournal&&) = default;
  ~CollectionJournal();

  // Sixteen hex digits, unique among this user's collections.
  const std::string& id() const { return id_; }
  // Replaces the record whole, flushed to the disk before it returns.
  std::expected<void, std::string> write(const CollectionRecord& record);
  // Removes the record: the collection has settled.
  void close();

 private:
  CollectionJournal() = default;
  std::filesystem::path folder_;
  std::string id_;
  fs::unique_fd lock_;
};

// Every folder a collection makes beside or inside the user's folders starts so, and is named for
// its collection, whose record names it: the footage folder's staging folder and, inside each
// outside folder, the one for files bound there.
inline constexpr std::string_view kStagingLead = ".jorv-collecting-";
std::string footage_staging_name(const std::string& id);
std::string files_staging_name(const std::string& id);

// How the record and the lock of a collection are named: its id and these.
inline constexpr std::string_view kRecordSuffix = ".record";
inline constexpr std::string_view kLockSuffix = ".lock";

// The path of the record and of the lock of the collection `id` in `folder`.
std::filesystem::path record_path(const std::filesystem::path& folder, const std::string& id);
std::filesystem::path lock_path(const std::filesystem::path& folder, const std::string& id);

}  // namespace jorv::operations
