#include "support/fs/entry_stamp.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <vector>

#include "support/fs/fs.h"

namespace jorv::fs {
namespace {

// Not yet named by every system's headers.
#ifndef STATX_MNT_ID
constexpr unsigned kStatxMountId = 0x1000U;
#else
constexpr unsigned kStatxMountId = STATX_MNT_ID;
#endif
#ifndef STATX_MNT_ID_UNIQUE
constexpr unsigned kStatxMountIdUnique = 0x4000U;
#else
constexpr unsigned kStatxMountIdUnique = STATX_MNT_ID_UNIQUE;
#endif
#ifndef FUSE_SUPER_MAGIC
constexpr std::uint64_t kFuseMagic = 0x65735546;
#else
constexpr std::uint64_t kFuseMagic = FUSE_SUPER_MAGIC;
#endif

// A FUSE file system's handles carry the node ids its driver hands out afresh at every mount.
bool handles_outlive_mount(std::uint64_t fs_kind) { return fs_kind != 0 && fs_kind != kFuseMagic; }

// The magic of the file system that holds `name` in `folder_fd`: the folder's own, unless the entry
// is the root of a mount.
std::uint64_t file_system_kind(int folder_fd, const char* name, bool mount_root) {
  struct statfs info {};
  if (!mount_root && folder_fd != AT_FDCWD) {
    if (::fstatfs(folder_fd, &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_type);
  }
  const int fd = ::openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  const int got = ::fstatfs(fd, &info);
  ::close(fd);
  return got == 0 ? static_cast<std::uint64_t>(info.f_type) : 0;
}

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
  if (::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW,
              STATX_BASIC_STATS | STATX_BTIME | kStatxMountId | kStatxMountIdUnique, &info) != 0) {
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
  if ((info.stx_mask & (kStatxMountId | kStatxMountIdUnique)) != 0) {
    stamp.mount = info.stx_mnt_id;
    stamp.mount_unique = (info.stx_mask & kStatxMountIdUnique) != 0;
  }
  stamp.fs_kind = file_system_kind(folder_fd, name, stamp.mount_root);
  return stamp;
}

std::optional<EntryStamp> stamp_entry(const std::filesystem::path& path) {
  return stamp_entry_at(AT_FDCWD, path.c_str());
}

bool same_entry(const EntryStamp& a, const EntryStamp& b) {
  return compare_entries(a, b, true) == Sameness::same;
}

Sameness compare_entries(const EntryStamp& now, const EntryStamp& then, bool same_boot) {
  if (now.type != then.type) return Sameness::other;
  // A stamp that noted neither its mount nor its file system was read by a program that trusted
  // the numbers; it is held to what it was compared on then.
  const bool noted = then.mount != 0 || then.fs_kind != 0;
  // A kernel without never-reused mount ids hands a freed id to a later mount: that mount shows
  // by its other device number.
  const bool one_mount = same_boot && then.mount != 0 && now.mount == then.mount &&
                         now.mount_unique == then.mount_unique && now.dev == then.dev;
  if (one_mount || !noted) {
    if (now.dev != then.dev || now.ino != then.ino) return Sameness::other;
  } else if (now.fs_kind != then.fs_kind) {
    return Sameness::other;
  }
  bool proved = false;
  if (now.birth && then.birth) {
    if (*now.birth != *then.birth) return Sameness::other;
    proved = true;
  }
  const bool handles_count = one_mount || !noted || handles_outlive_mount(then.fs_kind);
  if (handles_count && !now.handle.empty() && !then.handle.empty()) {
    if (now.handle != then.handle) return Sameness::other;
    proved = true;
  }
  return proved ? Sameness::same : Sameness::unknown;
}

const std::string& boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    // One word of the record: a value of any other shape is not a boot id.
    for (const char c : line) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return std::string();
    }
    return line;
  }();
  return id;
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
