/*
 * Reads, writes, lists and creates files and folders, by path or relative to an open folder, and
 * turns failed system calls into error text. The text readers are the byte readers followed by
 * is_valid_utf8, and list_folder opens a path and leaves the rest to list_names, which reads
 * through detail::read_entries. folder_id and climb serve walks that go down by name and come back
 * up through "..". Errors travel through errno, so it has to be read before another call can
 * overwrite it.
 */
#include "support/fs/fs.h"
#include "support/fs/descriptors.h"
#include "support/fs/folder_walk.h"
#include "support/fs/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace jorv::fs {

namespace {

// errno is read while the return value is built, before the unique_fd locals of the returning
// function are destroyed and their close can change it.
std::unexpected<std::string> last_error() { return std::unexpected(error_text(errno)); }

// A signal can interrupt an open that blocks, so EINTR tries again. `mode` matters only when
// `flags` creates a file.
int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace detail {

std::expected<FolderId, std::string> folder_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return FolderId{st.st_dev, st.st_ino};
}

// `expected` is the parent's folder_id, taken before the walk went down. The comparison is made on
// the descriptor already opened, so the folder that was checked is the very one returned.
std::expected<unique_fd, std::string> climb(int fd, const FolderId& expected,
                                            std::string_view doing) {
  unique_fd parent(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return last_error();
  auto id = folder_id(parent.get());
  if (!id) return std::unexpected(id.error());
  if (!(*id == expected)) {
    return std::unexpected("Folder was moved while it was being " + std::string(doing));
  }
  return parent;
}

std::expected<std::vector<Entry>, std::string> read_entries(DIR* listing) {
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on failure; errno, cleared before each call, tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      return entries;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // The name is copied into a string because the next readdir may overwrite `entry`.
    entries.push_back({entry->d_name, entry->d_type, entry->d_ino});
  }
}

}  // namespace detail

// In the C locale ENOENT, number 2, becomes "No such file or directory (os error 2)".
std::string error_text(int errnum) {
  char buffer[256];
  // The GNU variant returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string error_text(const std::error_code& ec) {
  // On Linux both categories carry errno numbers, so they share the form above. Other categories
  // number errors their own way, and only their message says anything.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return error_text(ec.value());
  }
  return ec.message();
}

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
  unique_fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  std::string out;
  struct stat st;
  // The size only saves reallocations. When fstat fails or reports 0, as for /proc files, the loop
  // still reads to the end.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::string> read_bytes_limited(const std::filesystem::path& path,
                                                           std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO planted at the path must not hold the reader; only a regular file is read.
  unique_fd fd(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return last_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const std::string too_large = "file is larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  // The size can change after fstat: the ceiling holds for what is read, too.
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return out;
    // Tested before the append, so `out` never passes the ceiling: with a limit of 10 and 8 bytes
    // held, a read of 2 is kept and a read of 3 fails.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large);
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> read_text_limited(const std::filesystem::path& path,
                                                          std::size_t max_bytes) {
  auto bytes = read_bytes_limited(path, max_bytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string(kInvalidUtf8));
  return bytes;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string(kInvalidUtf8));
  return bytes;
}

// An existing file is emptied at open and keeps its permission bits; `mode`, narrowed by the
// umask, applies only to a file made here.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, mode_t mode) {
  unique_fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return last_error();
  if (!write_all(fd.get(), bytes)) return last_error();
  // close can report a write error that the file system held back, so its result counts. After
  // EINTR Linux has already released the descriptor, so that is taken as done.
  if (fd.close() != 0 && errno != EINTR) return last_error();
  return {};
}

// With only `a` present, mkdir of a/b/c gives ENOENT, the recursion makes a/b, and the second
// mkdir makes a/b/c. An empty path succeeds without doing anything.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // Make the missing parents first, then try this folder once more.
    std::filesystem::path parent = path.parent_path();
    // Ends the recursion where no shorter parent is left.
    if (parent.empty() || parent == path) return std::unexpected(error_text(err));
    if (auto made = create_dir_all(parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  // Someone else may have made it meanwhile; only a folder counts as success.
  struct stat st;
  // stat follows links, so a link to a folder counts too. Otherwise the caller gets mkdir's error,
  // not the one from stat.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(error_text(err));
}

// Unlike create_dir_all, this fails when `name` already exists.
std::expected<unique_fd, std::string> create_folder_at(int folder_fd, const std::string& name,
                                                       mode_t mode) {
  if (::mkdirat(folder_fd, name.c_str(), mode) != 0) return last_error();
  return open_folder_at(folder_fd, name);
}

std::expected<unique_fd, std::string> open_folder_at(int folder_fd, const std::string& name) {
  unique_fd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return last_error();
  return fd;
}

std::expected<std::vector<std::string>, std::string> list_names(int folder_fd) {
  // A stream closes its descriptor when it is closed, so it gets a duplicate and the caller's
  // `folder_fd` stays open. Until fdopendir succeeds, `listed` owns that duplicate and closes it
  // on failure.
  unique_fd listed = duplicate(folder_fd);
  if (!listed) return last_error();
  dir_ptr dir(::fdopendir(listed.get()));
  if (!dir) return last_error();
  (void)listed.release();
  // The copy shares its position with `folder_fd`, which an earlier listing may have moved.
  ::rewinddir(dir.get());
  auto entries = detail::read_entries(dir.get());
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (detail::Entry& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

std::expected<std::vector<std::string>, std::string> list_folder(
    const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link only as the last part of `path`; links in earlier parts are
  // followed.
  unique_fd folder(open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return last_error();
  return list_names(folder.get());
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

// Each turn of the outer loop starts at the first byte of a character. That byte sets the length
// and narrows the range of the second. E2 82 AC passes as three bytes, while ED A0 80 fails
// because A0 is above 9F. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Runs of ASCII are the common case; check eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      // memcpy because `p` may not be aligned for an eight-byte load.
      std::memcpy(&chunk, p, 8);
      // The mask picks the top bit of each of the eight bytes, so byte order does not matter. `p`
      // stays put, and the code below steps to the non-ASCII byte.
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out since they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // A character cut off by the end of the input is invalid; this test also keeps the reads below
    // within bounds.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace jorv::fs
