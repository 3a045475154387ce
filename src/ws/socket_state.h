#pragma once
// What the system knows of a connection's socket that the stream does not say: bytes waiting in
// either direction, and whether the peer has gone. The session uses them to tell a peer that is
// slow from one that has stopped.
//
// Thread safety: free functions on a descriptor; callable from the thread that owns the socket.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace jorv::ws {

// The bytes the peer has sent and the bridge has not read yet.
std::size_t unread_bytes(int fd);

// The bytes written to the socket that the peer has not acknowledged yet.
std::size_t unacknowledged_bytes(int fd);

// The bytes that reached the peer and that it has not read; none when that cannot be known.
std::size_t peer_unread(const boost::asio::ip::tcp::socket& socket);

// Whether the system will take no more from the peer: it has closed or reset the connection.
bool peer_has_gone(int fd);

// Whether the system's buffer for the peer's bytes is about full, so that the peer cannot send
// more until they are read.
bool receive_buffer_full(int fd, std::size_t unread);

}  // namespace jorv::ws
