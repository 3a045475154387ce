#pragma once
// What a footage collection has made and means to exchange, kept on disk while it runs so that a
// collection cut short by a crash or a kill can be finished or undone at the program's next start:
// its staging folders from the moment they are made, and, from just before its first exchange,
// every exchange it will make with the identity of each new entry. The records live in a folder
// of this user's alone ("collections", 0700) in the per-user data directory; each is replaced whole
// and flushed at every change, and a lock beside it says that its collection still runs.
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
// bound for (for the footage folder replaced as a whole: the footage folder itself).
struct RecordFolder {
  std::string staging;
  std::string target;
};

// One entry of a staging folder and what becomes of it.
struct RecordEntry {
  enum class Kind {
    replace,  // staging/name takes the place of target/name
    clear,    // target/name (an old entry) leaves for staging/name, replaced by nothing
  };
  Kind kind = Kind::replace;
  std::size_t folder = 0;
  std::string name;
  EntryId id;  // of the new entry (replace only)
};

struct CollectionRecord {
  // Set from just before the first exchange.
  bool committing = false;
  std::vector<RecordFolder> folders;
  // The first folder replaces its target as a whole, and this is its identity; none when the
  // footage folder is changed entry by entry.
  std::optional<EntryId> whole_folder;
  // In the order the exchanges are made, after the whole folder's.
  std::vector<RecordEntry> entries;
};

std::string encode_record(const CollectionRecord& record);
std::optional<CollectionRecord> decode_record(const std::string& text);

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

// How the record and the lock of a collection are named: its id and these.
inline constexpr std::string_view kRecordSuffix = ".record";
inline constexpr std::string_view kLockSuffix = ".lock";

// The path of the record and of the lock of the collection `id` in `folder`.
std::filesystem::path record_path(const std::filesystem::path& folder, const std::string& id);
std::filesystem::path lock_path(const std::filesystem::path& folder, const std::string& id);

}  // namespace jorv::operations
