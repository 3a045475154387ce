/*
 * Creates files and fills them through one owned descriptor, and measures the room left on a file
 * system. A creator gives an open StreamFile, write continues at the descriptor's position, and
 * close or finish ends it. Both leave -1 in fd_, after which write, close and finish answer EBADF.
 */
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "support/fs/fs.h"
#include "support/fs/unique_fd.h"

namespace jorv::fs {

std::expected<StreamFile, std::string> StreamFile::create_nofollow(
    const std::filesystem::path& path, mode_t mode) {
  int fd;
  do {
    // O_TRUNC empties a file already there, which keeps its own permission bits; mode counts only
    // for a new one.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(error_text(errno));
  return StreamFile(fd);
}

std::expected<StreamFile, std::string> StreamFile::create_new(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(error_text(errno));
  return StreamFile(fd);
}

std::expected<StreamFile, std::string> StreamFile::create_new_at(int folder_fd,
                                                                 const std::string& name,
                                                                 mode_t mode) {
  int fd;
  do {
    // Readable too, so that the descriptor finish gives can be read back.
    fd =
        ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(error_text(errno));
  return StreamFile(fd);
}

std::expected<unique_fd, std::string> StreamFile::finish() {
  if (fd_ < 0) return std::unexpected(error_text(EBADF));
  // Ownership moves out before the seek, so a failed seek still closes the file.
  unique_fd fd(std::exchange(fd_, -1));
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return std::unexpected(error_text(errno));
  return fd;
}

std::expected<std::optional<FreeSpace>, std::string> free_space(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::unexpected(error_text(errno));
  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // A file system that reports no size gives nothing, rather than passing for a full one.
  if (st.f_blocks == 0 || block == 0) return std::nullopt;
  // Dividing first avoids overflow: 1000 blocks of 4096 give 4096000 bytes, and a product past 64
  // bits stops at UINT64_MAX.
  const std::uint64_t bytes = st.f_bavail > UINT64_MAX / block
                                  ? UINT64_MAX
                                  : static_cast<std::uint64_t>(st.f_bavail) * block;
  return FreeSpace{.bytes = bytes, .block = block};
}

StreamFile::StreamFile(StreamFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StreamFile::~StreamFile() {
  // A failure is lost here; a caller who needs it calls close() first.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> StreamFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(error_text(EBADF));
  if (!write_all(fd_, bytes)) return std::unexpected(error_text(errno));
  return {};
}

std::expected<void, std::string> StreamFile::close() {
  if (fd_ < 0) return std::unexpected(error_text(EBADF));
  // The descriptor is gone whatever close answers; EINTR does not mean the data was lost.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    return std::unexpected(error_text(errno));
  }
  return {};
}

}  // namespace jorv::fs
