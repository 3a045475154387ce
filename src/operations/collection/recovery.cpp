#include "operations/collection/recovery.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "operations/collection/leftovers.h"
#include "operations/collection/moves.h"
#include "operations/collection/record.h"
#include "operations/collection/record_check.h"
#include "operations/path_text.h"
#include "support/fs/entry_stamp.h"
#include "support/fs/fs.h"
#include "support/fs/names.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

// How long a new collection waits for an earlier one of its place that another process still
// settles (a program that is quitting lets it go within its quit wait).
constexpr std::chrono::seconds kEarlierWait{30};
constexpr std::chrono::milliseconds kLockPoll{50};

// The ids of the collections in the records folder: each shows by its record, its lock or both.
std::set<std::string> collection_ids(const std::vector<std::string>& names) {
  std::set<std::string> ids;
  for (const std::string& name : names) {
    for (const std::string_view suffix : {kRecordSuffix, kLockSuffix}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        ids.insert(name.substr(0, name.size() - suffix.size()));
      }
    }
  }
  return ids;
}

// Removes what a replacement of the record of `id` cut short left: its temporary.
void remove_record_temporaries(const stdfs::path& folder, const std::string& id) {
  const auto names = fs::list_folder(folder);
  if (!names) return;
  const std::string lead = "." + id + std::string(kRecordSuffix) + ".";
  for (const std::string& name : *names) {
    if (name.starts_with(lead) && name.ends_with(".tmp")) (void)fs::remove_file(folder / name);
  }
}

// Why the record cannot be acted on yet: a folder that held one of its working folders is not
// where the collection left it (the project was moved, with its working folders), or is provably
// another folder that holds none of them. A folder that nothing can prove the same, or that
// provably is not, but that holds a working folder named for the collection, is settled by those
// names (by_name.h); one that nothing can prove and that holds none has nothing hidden to wait for.
std::optional<std::string> homes_not_settled(CollectionRecord& record) {
  const bool this_boot = stamped_this_boot(record);
  for (RecordFolder& folder : record.folders) {
    const auto home_path = parent_path(folder.staging);
    if (!home_path) return folder.staging;
    const auto home = fs::stamp_entry(home_path->empty() ? "/" : *home_path);
    if (!home || !home->is_folder()) return *home_path;
    // Only an earlier form's record has none (record_check.h): its folders are only ever shown.
    if (!folder.home) continue;
    const fs::Sameness sameness = fs::compare_entries(*home, *folder.home, this_boot);
    if (sameness == fs::Sameness::same) continue;
    if (fs::stamp_entry(folder.staging) || fs::stamp_entry(aside_folder(folder.staging))) {
      folder.by_name = true;
    } else if (sameness == fs::Sameness::other) {
      return *home_path;
    }
  }
  return std::nullopt;
}

enum class Outcome { settled, kept };

// Settles the collection `id`, whose lock the caller holds.
Outcome settle_locked(const stdfs::path& folder, const std::string& id) {
  remove_record_temporaries(folder, id);
  const auto record_file = record_path(folder, id);
  if (!fs::stamp_entry(record_file)) {
    // Its collection ended between listing and locking, or left only its lock.
    (void)fs::remove_file(lock_path(folder, id));
    return Outcome::settled;
  }
  auto record = read_record(record_file);
  if (!record) {
    log_collection(id, "record not acted on: it cannot be read");
    return Outcome::kept;
  }
  if (auto checked = check_record(*record, id); !checked) {
    log_collection(id, "record not acted on: " + checked.error());
    return Outcome::kept;
  }
  if (const auto away = homes_not_settled(*record)) {
    log_collection(id, "not settled yet: " + *away + " is not where the collection left it");
    return Outcome::kept;
  }
  const SaveRecord save = [&record_file](const CollectionRecord& changed) {
    (void)fs::replace_file(record_file, encode_record(changed), 0600, fs::ModeRule::exact);
  };
  if (!settle_collection(*record, id, Settle::forward, save)) return Outcome::kept;
  (void)fs::remove_file(record_file);
  (void)fs::remove_file(lock_path(folder, id));
  return Outcome::settled;
}

// Waits until the collection `id`'s lock is free and settles it; none when the lock is still held
// at `deadline` (at once without one) or cannot be taken.
std::optional<Outcome> settle_when_free(
    const stdfs::path& folder, const std::string& id,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
    const fs::unique_fd held = fs::lock_file(lock_path(folder, id), fs::LockOpen::open_or_create);
    if (held) return settle_locked(folder, id);
    if (errno != EWOULDBLOCK) return std::nullopt;
    if (!deadline || std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Whether a folder of the record meets one of `places`.
bool meets(const CollectionRecord& record, const std::vector<Place>& places) {
  for (std::size_t i = 0; i < record.folders.size(); ++i) {
    const std::string& target = record.folders[i].target;
    const auto place = i == 0 ? footage_place(target) : folder_place(target);
    if (!place) continue;
    for (const Place& ours : places) {
      if (places_meet(*place, ours)) return true;
    }
  }
  return false;
}

}  // namespace

void settle_unfinished_collections() {
  const auto folder = collection_records_folder();
  if (!folder) return;
  const auto names = fs::list_folder(*folder);
  if (!names) return;
  for (const std::string& id : collection_ids(*names)) {
    const fs::unique_fd held = fs::lock_file(lock_path(*folder, id), fs::LockOpen::open_or_create);
    if (held) {
      (void)settle_locked(*folder, id);
      continue;
    }
    if (errno != EWOULDBLOCK) continue;
    // Its process still runs (a quit under way): settled the moment it lets go.
    log_collection(id, "still under way in another process; settled once that ends");
    try {
      std::thread([folder = *folder, id] {
        (void)settle_when_free(folder, id, std::chrono::steady_clock::time_point::max());
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the next start settles it.
    }
  }
}

std::expected<void, std::string> settle_collections_meeting(const std::vector<Place>& places,
                                                            const std::string& own_id) {
  const auto folder = collection_records_folder();
  if (!folder) return std::unexpected(folder.error());
  const auto names = fs::list_folder(*folder);
  if (!names) return std::unexpected(names.error());
  const auto deadline = std::chrono::steady_clock::now() + kEarlierWait;
  for (const std::string& id : collection_ids(*names)) {
    if (id == own_id) continue;
    const auto record = read_record(record_path(*folder, id));
    if (!record || !check_record(*record, id) || !meets(*record, places)) continue;
    // One that has not begun exchanging has changed no place: held, it is a collection that still
    // copies (of this process, waiting for these places behind this one, or of another), and it
    // settles such records itself before it begins.
    const bool waits = record->phase != Phase::staging;
    if (!settle_when_free(*folder, id, waits ? std::optional(deadline) : std::nullopt) && waits) {
      return std::unexpected(std::string("an earlier collection of this place is still under way"));
    }
  }
  return {};
}

}  // namespace jorv::operations
