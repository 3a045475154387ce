#pragma once
// Who is at the other end of a loopback TCP connection. The bridge listens where every local
// account can connect, so it asks the kernel which user owns the connecting socket before it
// reads a byte from it.
//
// Thread safety: free functions without shared state; callable from any thread. Each call waits
// for the kernel's answer for at most a second.

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <string>

namespace jorv::ws {

// The user id that owns the socket at `remote`, which is connected to our socket at `local`.
// Fails with a text when the kernel knows no such connection or cannot be asked.
std::expected<uid_t, std::string> connection_owner(const boost::asio::ip::tcp::endpoint& local,
                                                   const boost::asio::ip::tcp::endpoint& remote);

// The two ways `connection_owner` asks on Linux, first the kernel's socket diagnostics for the
// exact address pair, then the table in /proc/net/tcp. Elsewhere they fail.
std::expected<uid_t, std::string> owner_by_socket_diag(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);
std::expected<uid_t, std::string> owner_by_proc_net_tcp(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

// The bytes that have reached the peer's socket at `remote` and that its process has not read
// yet: with what our socket still holds, what the peer has truly taken of what was sent. The
// system's acknowledgements alone show a slow reader's progress only in steps of half its buffer.
std::expected<std::size_t, std::string> peer_unread_bytes(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

}  // namespace jorv::ws
