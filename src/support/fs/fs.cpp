#include "support/fs/fs.h"
#include "support/fs/folder_walk.h"
#include "support/fs/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace jorv::fs {

namespace {

std::unexpected<std::string> last_error() { return std::unexpected(error_text(errno)); }

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Removes the entries of the open folder `dirfd` that are not folders, up to the first folder,
// whose name it returns; nothing when the folder is empty afterwards.
std::expected<std::optional<std::string>, std::string> remove_files_until_folder(int dirfd) {
  int dup_fd = ::dup(dirfd);
  if (dup_fd < 0) return last_error();
  dir_ptr dir(::fdopendir(dup_fd));
  if (!dir) {
    int saved = errno;
    ::close(dup_fd);
    return std::unexpected(error_text(saved));
  }
  // The listing starts from the beginning each time: what was removed before is gone from it.
  ::rewinddir(dir.get());
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      return std::nullopt;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;

    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return last_error();
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) return std::string(name);
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return last_error();
  }
}

// Removes everything inside the open folder `top`, then nothing else. The walk holds the folder it
// is in and no other (folder_walk.h).
std::expected<void, std::string> remove_contents(unique_fd top) {
  struct Level {
    detail::FolderId id;  // the folder above
    std::string name;     // the current folder's name in it
  };
  std::vector<Level> above;
  unique_fd current = std::move(top);
  while (true) {
    auto folder = remove_files_until_folder(current.get());
    if (!folder) return std::unexpected(folder.error());
    if (*folder) {
      auto id = detail::folder_id(current.get());
      if (!id) return std::unexpected(id.error());
      // O_NOFOLLOW keeps a folder swapped for a link at this moment from being followed.
      unique_fd child(::openat(current.get(), (*folder)->c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) {
        if (errno == ENOENT) continue;
        return last_error();
      }
      above.push_back({*id, std::move(**folder)});
      current = std::move(child);
      continue;
    }
    if (above.empty()) return {};
    auto parent = detail::climb(current.get(), above.back().id, "removed");
    if (!parent) return std::unexpected(parent.error());
    if (::unlinkat(parent->get(), above.back().name.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT) {
      return last_error();
    }
    above.pop_back();
    current = std::move(*parent);
  }
}

}  // namespace

namespace detail {

std::expected<FolderId, std::string> folder_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return FolderId{st.st_dev, st.st_ino};
}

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

}  // namespace detail

std::string error_text(int errnum) {
  char buffer[256];
  // The GNU variant returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string error_text(const std::error_code& ec) {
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

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string(kInvalidUtf8));
  return bytes;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, mode_t mode) {
  unique_fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return last_error();
  if (!write_all(fd.get(), bytes)) return last_error();
  if (fd.close() != 0 && errno != EINTR) return last_error();
  return {};
}

std::expected<void, std::string> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // Make the missing parents first, then try this folder once more.
    std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path) return std::unexpected(error_text(err));
    if (auto made = create_dir_all(parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  // Someone else may have made it meanwhile; only a folder counts as success.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(error_text(err));
}

std::expected<void, std::string> remove_dir_all(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }
  unique_fd dir(open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return last_error();
  if (auto removed = remove_contents(std::move(dir)); !removed) return removed;
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

std::expected<std::vector<std::string>, std::string> list_names(int folder_fd) {
  unique_fd listed(::dup(folder_fd));
  if (!listed) return last_error();
  dir_ptr dir(::fdopendir(listed.get()));
  if (!dir) return last_error();
  (void)listed.release();
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      return names;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
}

std::expected<std::vector<std::string>, std::string> list_folder(
    const std::filesystem::path& path) {
  unique_fd folder(open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return last_error();
  return list_names(folder.get());
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Runs of ASCII are the common case; check eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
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
