#include "support/fs/entry_stamp.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "support/fs/fs.h"

namespace jorv::fs {
namespace {

Timestamp from_statx(const struct statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

std::string file_handle(int folder_fd, const char* name) {
  // MAX_HANDLE_SZ is 128.
  alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + 128] = {};
  auto* head = reinterpret_cast<struct file_handle*>(storage);
  head->handle_bytes = 128;
  int mount_id = 0;
  if (::name_to_handle_at(folder_fd, name, head, &mount_id, 0) != 0) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = std::to_string(head->handle_type) + ":";
  const unsigned char* bytes = storage + offsetof(struct file_handle, f_handle);
  for (unsigned i = 0; i < head->handle_bytes && i < 128; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

bool walk_folder(int folder_fd, const std::string& prefix,
                 const std::function<bool(const std::string&, const EntryStamp&)>& visit,
                 bool& stopped) {
  const auto names = list_names(folder_fd);
  if (!names) return false;
  for (const std::string& name : *names) {
    const auto stamp = stamp_entry_at(folder_fd, name.c_str());
    if (!stamp) {
      if (errno == ENOENT) continue;
      return false;
    }
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (!visit(relative, *stamp)) {
      stopped = true;
      return true;
    }
    if (!stamp->is_folder() || stamp->mount_root) continue;
    const auto child = open_folder_at(folder_fd, name);
    if (!child) return false;
    if (!walk_folder(child->get(), relative, visit, stopped)) return false;
    if (stopped) return true;
  }
  return true;
}

}  // namespace

Timestamp now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  const Timestamp read{t.tv_sec, static_cast<std::uint32_t>(t.tv_nsec)};
  // A change is stamped with the time of the clock's last tick, which can stand before `read`:
  // after the next tick whatever changes is stamped later. A clock set back meanwhile would make
  // that wait long; a few ticks are enough for any clock that runs on.
  struct timespec tick {};
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
  const struct timespec nap { 0, std::max<long>(tick.tv_nsec / 4, 100'000) };
  for (int naps = 0; naps < 64; ++naps) {
    struct timespec coarse {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    if (Timestamp{coarse.tv_sec, static_cast<std::uint32_t>(coarse.tv_nsec)} > read) break;
    ::nanosleep(&nap, nullptr);
  }
  return read;
}

bool EntryStamp::is_folder() const { return S_ISDIR(type); }

std::optional<EntryStamp> stamp_entry_at(int folder_fd, const char* name) {
  struct statx info {};
  if (::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return std::nullopt;
  }
  EntryStamp stamp;
  stamp.dev = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
  stamp.ino = info.stx_ino;
  if ((info.stx_mask & STATX_BTIME) != 0) stamp.birth = from_statx(info.stx_btime);
  stamp.handle = file_handle(folder_fd, name);
  stamp.type = info.stx_mode & S_IFMT;
  stamp.size = info.stx_size;
  stamp.mtime = from_statx(info.stx_mtime);
  stamp.ctime = from_statx(info.stx_ctime);
  const auto attributes = info.stx_attributes & info.stx_attributes_mask;
  stamp.locked = (attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
#ifdef STATX_ATTR_MOUNT_ROOT
  stamp.mount_root = (attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  return stamp;
}

std::optional<EntryStamp> stamp_entry(const std::filesystem::path& path) {
  return stamp_entry_at(AT_FDCWD, path.c_str());
}

bool same_entry(const EntryStamp& a, const EntryStamp& b) {
  if (a.dev != b.dev || a.ino != b.ino || a.type != b.type) return false;
  bool proved = false;
  if (a.birth && b.birth) {
    if (*a.birth != *b.birth) return false;
    proved = true;
  }
  if (!a.handle.empty() && !b.handle.empty()) {
    if (a.handle != b.handle) return false;
    proved = true;
  }
  return proved;
}

std::expected<void, std::string> walk_below(
    const std::filesystem::path& path,
    const std::function<bool(const std::string&, const EntryStamp&)>& visit) {
  const auto folder = open_folder_at(AT_FDCWD, path.string());
  bool stopped = false;
  if (!folder || !walk_folder(folder->get(), "", visit, stopped)) {
    return std::unexpected(std::string("the folder could not be read: ") + path.string());
  }
  return {};
}

bool remove_on_own_file_system(const std::filesystem::path& path) {
  return remove_entry(path).has_value();
}

}  // namespace jorv::fs
