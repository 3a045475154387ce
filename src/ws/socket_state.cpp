/*
 * Queries the system afresh on each call and keeps no state; a failed query reads as zero or
 * false, just like an idle connection.
 */
#include "ws/socket_state.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "ws/peer_owner.h"

namespace jorv::ws {

using tcp = boost::asio::ip::tcp;

std::size_t unread_bytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t unacknowledged_bytes(int fd) {
  int count = 0;
  return ::ioctl(fd, SIOCOUTQ, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t peer_unread(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  // Skipped after a failure, since a successful second call would clear `ec` and hide it.
  const auto remote = ec ? tcp::endpoint() : socket.remote_endpoint(ec);
  if (ec) return 0;
  return peer_unread_bytes(local, remote).value_or(0);
}

bool peer_has_gone(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  // The zero timeout makes this return at once; POLLHUP and POLLERR are reported unasked.
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool receive_buffer_full(int fd, std::size_t unread) {
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size <= 0) return false;
  // Linux reports twice the size requested, for its own overhead: 131072 counts as full from 65536
  // unread.
  return unread >= static_cast<std::size_t>(size) / 2;
}

}  // namespace jorv::ws
