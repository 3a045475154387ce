#include "operations/collection_recovery.h"

#include <set>
#include <string>
#include <vector>

#include "operations/collection_moves.h"
#include "operations/collection_record.h"
#include "support/fs/fs.h"
#include "support/fs/names.h"

namespace jorv::operations {
namespace {

// Removes what a replacement of the record of `id` cut short left: its temporary.
void remove_record_temporaries(const std::filesystem::path& folder, const std::string& id,
                               const std::vector<std::string>& names) {
  const std::string lead = "." + id + std::string(kRecordSuffix) + ".";
  for (const std::string& name : names) {
    if (name.starts_with(lead) && name.ends_with(".tmp")) (void)fs::remove_file(folder / name);
  }
}

// Settles the collection `id` unless its process still holds it.
void settle_one(const std::filesystem::path& folder, const std::string& id,
                const std::vector<std::string>& names) {
  const auto lock = lock_path(folder, id);
  const fs::unique_fd held = fs::lock_file(lock, fs::LockOpen::open_or_create);
  if (!held) return;
  remove_record_temporaries(folder, id, names);
  const auto record_file = record_path(folder, id);
  const auto text = fs::read_bytes(record_file);
  if (!text) {
    // Its collection ended between listing and locking, or left only its lock.
    (void)fs::remove_file(lock);
    return;
  }
  const auto record = decode_record(*text);
  if (!record || !settle_collection(*record, Settle::finish_if_whole)) return;
  (void)fs::remove_file(record_file);
  (void)fs::remove_file(lock);
}

}  // namespace

void settle_unfinished_collections() {
  const auto folder = collection_records_folder();
  if (!folder) return;
  const auto names = fs::list_folder(*folder);
  if (!names) return;
  // A collection shows by its record, its lock or both: each is settled once.
  std::set<std::string> ids;
  for (const std::string& name : *names) {
    for (const std::string_view suffix : {kRecordSuffix, kLockSuffix}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        ids.insert(name.substr(0, name.size() - suffix.size()));
      }
    }
  }
  for (const std::string& id : ids) settle_one(*folder, id, *names);
}

}  // namespace jorv::operations
