#include "operations/font_folders.h"

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "support/fs/fs.h"
#include "support/fs/names.h"
#include "support/fs/stable_hash.h"
#include "support/fs/user_dirs.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMemoryName = "font-folders";
// Held shared by every copy while it runs, and taken exclusively by a sweep before it forgets.
constexpr std::string_view kCopyingLock = "copying.lock";
constexpr std::size_t kHashDigits = 16;
// Far more than any path needs; a larger file there is not one of ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;
// Paths whose hashes meet take the next free name after their hash.
constexpr int kMaxProbes = 16;

// The memory's folder in the per-user data directory, found as the program's start finds it.
std::optional<stdfs::path> memory_folder() {
  const auto base = fs::user_data_home();
  if (!base) return std::nullopt;
  return fs::studio_data_dir(*base) / kMemoryName;
}

// Named by the path's stable hash, so that a folder keeps its one entry from run to run.
std::string entry_name(std::string_view path, int probe) {
  const std::uint64_t hash = fs::stable_hash(path);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (int shift = 4 * (kHashDigits - 1); shift >= 0; shift -= 4)
    name += kHex[(hash >> shift) & 15];
  if (probe > 0) name += '-' + std::to_string(probe);
  return name;
}

bool is_entry_name(std::string_view name) {
  if (name.size() < kHashDigits ||
      name.substr(0, kHashDigits).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return false;
  }
  const std::string_view rest = name.substr(kHashDigits);
  return rest.empty() || (rest.size() > 1 && rest.front() == '-' &&
                          rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

// Writes the entry for `folder` unless it is there already; the entry is on the disk before the
// call returns, so that a kill right after it still finds the folder remembered.
void remember(const stdfs::path& memory, const std::string& folder) {
  for (int probe = 0; probe < kMaxProbes; ++probe) {
    const stdfs::path entry = memory / entry_name(folder, probe);
    const auto held = fs::read_bytes_limited(entry, kMaxEntryBytes);
    if (held && *held == folder) return;
    if (held || held.error() != fs::error_text(ENOENT)) continue;
    (void)fs::replace_file(entry, folder, 0600, fs::ModeRule::exact);
    return;
  }
}

}  // namespace

fs::unique_fd note_font_copy(const std::string& folder) {
  const auto memory = memory_folder();
  if (!memory) return {};
  std::error_code ec;
  const stdfs::path absolute = stdfs::absolute(folder, ec);
  if (ec) return {};
  if (!fs::create_dir_all(memory->parent_path()) ||
      !fs::ensure_own_private_dir(*memory, "the font folders' memory is not this user's own")) {
    return {};
  }
  // Taken before the folder is remembered: a sweep that begins later sees the copy running.
  fs::unique_fd hold = fs::share_lock_file(*memory / kCopyingLock);
  if (!hold) return {};
  remember(*memory, absolute.string());
  return hold;
}

void sweep_font_folders() {
  const auto memory = memory_folder();
  if (!memory) return;
  const auto names = fs::list_folder(*memory);
  if (!names) return;
  // Entries whose writing a kill cut short.
  fs::remove_stale_temporaries(*memory);
  // Nobody copies while this is held: a folder found clean stays clean until it is forgotten.
  const fs::unique_fd idle = fs::lock_file(*memory / kCopyingLock, fs::LockOpen::open_or_create);
  for (const std::string& name : *names) {
    if (!is_entry_name(name)) continue;
    const stdfs::path entry = *memory / name;
    const auto folder = fs::read_bytes_limited(entry, kMaxEntryBytes);
    if (!folder || folder->empty() || folder->find('\0') != std::string::npos) continue;
    const auto swept = fs::remove_unheld_copy_temporaries(*folder);
    if (!swept || !idle) continue;
    if (swept->folder_missing || swept->left == 0) (void)fs::remove_file(entry);
  }
}

}  // namespace jorv::operations
