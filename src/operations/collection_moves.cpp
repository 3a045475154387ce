#include "operations/collection_moves.h"

#include <sys/stat.h>

#include <cerrno>

#include "operations/path_text.h"
#include "support/fs/fs.h"
#include "support/fs/names.h"

namespace jorv::operations {
namespace {

using fs::exchange_names;
using fs::rename_no_replace;

bool exists(const std::string& path) { return entry_id(path).has_value(); }

std::unexpected<std::string> failure(int errnum) { return std::unexpected(fs::error_text(errnum)); }

bool is_made(const PlannedMove& move) {
  // A cleared entry has left its place; where it went may be gone already, removed with its
  // staging folder once the commit was whole.
  if (!move.id) return !exists(move.from);
  return entry_id(move.to) == move.id;
}

// Puts the old entry back at `to`; true when it is there (or nothing was ever there).
bool undo_move(const PlannedMove& move) {
  if (!move.id) {
    if (!is_made(move) || !exists(move.to)) return true;
    return rename_no_replace(move.to, move.from) == 0;
  }
  if (!is_made(move)) {
    // The target no longer holds the new entry: the step was never made, or it was and the target
    // has changed since. An old entry found aside or at `from` goes back only to an empty target;
    // beside anything else it stays where it is, for the user and the next start.
    std::string old_at;
    if (exists(move.aside)) {
      old_at = move.aside;
    } else if (const auto at_from = entry_id(move.from); at_from && at_from != move.id) {
      old_at = move.from;
    }
    if (old_at.empty()) return true;
    if (exists(move.to)) return false;
    return rename_no_replace(old_at, move.to) == 0;
  }
  if (exists(move.aside)) {
    return rename_no_replace(move.to, move.from) == 0 &&
           rename_no_replace(move.aside, move.to) == 0;
  }
  // Exchanged: the old entry waits at `from`. Nothing there: nothing stood at `to` before.
  if (exists(move.from)) return exchange_names(move.from, move.to) == 0;
  return rename_no_replace(move.to, move.from) == 0;
}

void remove_any(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    (void)fs::remove_dir_all(path);
  } else {
    (void)fs::remove_file(path);
  }
}

}  // namespace

std::string aside_folder(const std::string& staging) { return staging + "-old"; }

std::vector<PlannedMove> planned_moves(const CollectionRecord& record) {
  std::vector<PlannedMove> moves;
  moves.reserve(record.entries.size() + 1);
  if (record.whole_folder && !record.folders.empty()) {
    const RecordFolder& folder = record.folders.front();
    moves.push_back(
        {folder.staging, folder.target, aside_folder(folder.staging), record.whole_folder});
  }
  for (const RecordEntry& entry : record.entries) {
    const RecordFolder& folder = record.folders[entry.folder];
    const std::string staged = join_path(folder.staging, entry.name);
    const std::string placed = join_path(folder.target, entry.name);
    if (entry.kind == RecordEntry::Kind::clear) {
      moves.push_back({placed, staged, {}, std::nullopt});
    } else {
      moves.push_back(
          {staged, placed, join_path(aside_folder(folder.staging), entry.name), entry.id});
    }
  }
  return moves;
}

std::expected<void, std::string> make_move(const PlannedMove& move) {
  if (!move.id) {
    if (rename_no_replace(move.from, move.to) != 0) return failure(errno);
    return {};
  }
  const auto swapped = fs::swap_names(move.from, move.to);
  if (!swapped) return std::unexpected(swapped.error());
  if (*swapped != fs::NameSwap::unsupported) return {};
  // Without an exchange the old entry goes aside first and comes back when the new one cannot
  // take its place; a crash in between is undone from the record.
  if (!exists(move.to)) {
    if (rename_no_replace(move.from, move.to) != 0) return failure(errno);
    return {};
  }
  const auto aside_parent = parent_path(move.aside);
  if (aside_parent && move.aside != aside_folder(move.from)) {
    auto made = fs::create_dir(*aside_parent, 0700, fs::IfPresent::keep);
    if (!made) return std::unexpected(made.error());
  }
  if (rename_no_replace(move.to, move.aside) != 0) return failure(errno);
  if (rename_no_replace(move.from, move.to) != 0) {
    const int saved = errno;
    (void)rename_no_replace(move.aside, move.to);
    return failure(saved);
  }
  return {};
}

bool settle_collection(const CollectionRecord& record, Settle how) {
  const auto moves = planned_moves(record);
  bool whole = record.committing;
  for (std::size_t i = 0; whole && i < moves.size(); ++i) whole = is_made(moves[i]);
  const bool keep = how == Settle::finish || (how == Settle::finish_if_whole && whole);
  if (!keep) {
    bool undone = true;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) undone = undo_move(*it) && undone;
    // Something of the user's may still wait in a staging folder: it stays, and so does the
    // record, for the next start to try again.
    if (!undone) return false;
    // The folder that replaces the footage folder as a whole goes only while it is the new one.
    if (record.whole_folder && !record.folders.empty()) {
      const auto at = entry_id(record.folders.front().staging);
      if (at && at != record.whole_folder) return false;
    }
  }
  for (const RecordFolder& folder : record.folders) {
    remove_any(folder.staging);
    remove_any(aside_folder(folder.staging));
  }
  return true;
}

}  // namespace jorv::operations
