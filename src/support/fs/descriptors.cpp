#include "support/fs/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace jorv::fs {
namespace {

// The descriptor number a /proc/self/fd entry names; -1 for "." and "..".
int descriptor_named(const char* name) {
  int fd = 0;
  if (*name == '\0') return -1;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

// Kernels before 5.11 know no close-on-exec flag for close_range: each open descriptor is marked
// in turn, read from /proc with getdents64 into a buffer on the stack, since a child of a program
// with threads may not allocate between fork and exec.
bool mark_each_listed() noexcept {
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  alignas(dirent64) char buffer[4096];
  bool listed = true;
  for (;;) {
    const ssize_t got = ::getdents64(listing, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      listed = false;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const int fd = descriptor_named(entry->d_name);
      if (fd > STDERR_FILENO && fd != listing) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      at += entry->d_reclen;
    }
  }
  ::close(listing);
  return listed;
}

}  // namespace

std::expected<unique_fd, int> open_socket(int domain, int type, int protocol) {
  unique_fd fd(::socket(domain, type | SOCK_CLOEXEC, protocol));
  if (!fd) return std::unexpected(errno);
  return fd;
}

unique_fd duplicate(int fd) { return unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

std::expected<unique_fd, int> accept_connection(int listener) {
  for (;;) {
    unique_fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) return fd;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

bool close_on_exec_beyond_standard() noexcept {
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  return mark_each_listed();
}

}  // namespace jorv::fs
