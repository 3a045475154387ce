#include "ws/peer_owner.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "support/fs/descriptors.h"
#include "support/fs/fs.h"
#include "support/fs/unique_fd.h"

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#endif

namespace jorv::ws {
namespace {

using tcp = boost::asio::ip::tcp;

std::unexpected<std::string> failure(int errnum) { return std::unexpected(fs::error_text(errnum)); }

constexpr std::string_view kNoOwner = "the connection is closing or no longer held by a process";

bool both_ipv4(const tcp::endpoint& local, const tcp::endpoint& remote) {
  return local.address().is_v4() && remote.address().is_v4();
}

#if defined(__linux__)

// Only an open connection held by a process has an owner. Once its process has closed it, the
// kernel keeps the socket a while with no file behind it (inode 0) and reports uid 0 for it, which
// a bridge run as root would take for itself; a socket in any closing state may be such a one or
// about to become one, and a listener answers only when the connection itself is gone.
bool has_owner(unsigned state, unsigned long inode) {
  return state == TCP_ESTABLISHED && inode != 0;
}

std::unexpected<std::string> no_owner() { return std::unexpected(std::string(kNoOwner)); }

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

#endif

}  // namespace

#if defined(__linux__)
namespace {

// The kernel's diagnostics of the peer's socket of the connection between `local` (ours) and
// `remote`.
std::expected<inet_diag_msg, std::string> peer_socket(const tcp::endpoint& local,
                                                      const tcp::endpoint& remote) {
  if (!both_ipv4(local, remote)) return failure(EAFNOSUPPORT);
  auto opened = fs::open_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
  if (!opened) return failure(opened.error());
  const fs::unique_fd fd = std::move(*opened);
  // The kernel answers at once; the time-out only guards against an answer that never comes.
  const timeval wait{.tv_sec = 1, .tv_usec = 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    return failure(errno);
  }

  // Asked from the peer's side: its own address is the source, ours the destination.
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(remote.port());
  request.body.id.idiag_dport = htons(local.port());
  request.body.id.idiag_src[0] = htonl(remote.address().to_v4().to_uint());
  request.body.id.idiag_dst[0] = htonl(local.address().to_v4().to_uint());
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failure(errno);

  alignas(nlmsghdr) char answer[8192];
  ssize_t got;
  do {
    got = ::recv(fd.get(), answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return failure(errno == EAGAIN ? ETIMEDOUT : errno);
  auto length = static_cast<unsigned>(got);
  for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof *error)) break;
      return failure(error->error < 0 ? -error->error : EPROTO);
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (socket->id.idiag_sport != request.body.id.idiag_sport ||
        socket->id.idiag_dport != request.body.id.idiag_dport) {
      return failure(ENOENT);
    }
    return *socket;
  }
  return failure(EPROTO);
}

}  // namespace
#endif

std::expected<uid_t, std::string> owner_by_socket_diag(const tcp::endpoint& local,
                                                       const tcp::endpoint& remote) {
#if defined(__linux__)
  const auto socket = peer_socket(local, remote);
  if (!socket) return std::unexpected(socket.error());
  if (!has_owner(socket->idiag_state, socket->idiag_inode)) return no_owner();
  return socket->idiag_uid;
#elif defined(__APPLE__)
  // The place for the macOS lookup: there is no socket diagnostics interface, and the owner of a
  // loopback TCP socket is found through libproc (proc_listpids, then PROC_PIDFDSOCKETINFO for
  // each descriptor) by the same exact address pair. Until then no connection is let in.
  (void)local;
  (void)remote;
  return failure(ENOSYS);
#else
  (void)local;
  (void)remote;
  return failure(ENOSYS);
#endif
}

std::expected<uid_t, std::string> owner_by_proc_net_tcp(const tcp::endpoint& local,
                                                        const tcp::endpoint& remote) {
#if defined(__linux__)
  if (!both_ipv4(local, remote)) return failure(EAFNOSUPPORT);
  auto table = fs::read_bytes("/proc/net/tcp");
  if (!table) return std::unexpected(table.error());
  // Addresses appear as the 32 bits in network order printed as one hex number, ports in host
  // order; the first line is the heading.
  const unsigned want_source = htonl(remote.address().to_v4().to_uint());
  const unsigned want_dest = htonl(local.address().to_v4().to_uint());
  std::string_view rest = *table;
  bool heading = true;
  bool closing = false;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (std::exchange(heading, false)) continue;
    unsigned source = 0, source_port = 0, dest = 0, dest_port = 0, state = 0, uid = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u %*d %lu",
                    &source, &source_port, &dest, &dest_port, &state, &uid, &inode) != 7) {
      continue;
    }
    if (source == want_source && source_port == remote.port() && dest == want_dest &&
        dest_port == local.port()) {
      // An earlier connection on the same pair of ports may linger beside this one.
      if (has_owner(state, inode)) return static_cast<uid_t>(uid);
      closing = true;
    }
  }
  if (closing) return no_owner();
  return failure(ENOENT);
#else
  (void)local;
  (void)remote;
  return failure(ENOSYS);
#endif
}

std::expected<uid_t, std::string> connection_owner(const tcp::endpoint& local,
                                                   const tcp::endpoint& remote) {
  auto owner = owner_by_socket_diag(local, remote);
  if (owner || owner.error() == kNoOwner) return owner;
#if defined(__linux__)
  // Kernels built without socket diagnostics still keep the table.
  if (auto listed = owner_by_proc_net_tcp(local, remote)) return listed;
#endif
  return owner;
}

std::expected<std::size_t, std::string> peer_unread_bytes(const tcp::endpoint& local,
                                                          const tcp::endpoint& remote) {
#if defined(__linux__)
  const auto socket = peer_socket(local, remote);
  if (!socket) return std::unexpected(socket.error());
  return socket->idiag_rqueue;
#else
  (void)local;
  (void)remote;
  return failure(ENOSYS);
#endif
}

}  // namespace jorv::ws
