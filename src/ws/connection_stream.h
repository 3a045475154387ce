#pragma once
// The byte stream under a bridge connection's WebSocket layer.
//
// Thread safety: one connection's stream; used on that connection's event loop only.

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace jorv::ws {

// Completes a write of the connection's stream and counts the bytes it moved.
template <class Handler>
struct CountWritten {
  Handler handler;
  std::uint64_t* written;
  boost::asio::ip::tcp::socket::executor_type fallback;

  // The wrapped handler keeps running where it would have run, with its own allocator.
  using executor_type =
      boost::asio::associated_executor_t<Handler, boost::asio::ip::tcp::socket::executor_type>;
  executor_type get_executor() const noexcept {
    return boost::asio::get_associated_executor(handler, fallback);
  }
  using allocator_type = boost::asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept {
    return boost::asio::get_associated_allocator(handler);
  }

  void operator()(boost::beast::error_code ec, std::size_t count) {
    *written += count;
    handler(ec, count);
  }
};

// The byte stream under the WebSocket layer. Bytes that came in the same read as the handshake
// request belong to the WebSocket stream and are read first. Writes count the bytes they move,
// so that a reply the peer does not take can be told from one on its way. The WebSocket layer
// calls these with its own operations as handlers, which are passed on without further moves.
class ConnectionStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit ConnectionStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }

  // Reads take these bytes before anything more from the socket.
  void read_first(boost::beast::flat_buffer bytes) { early_ = std::move(bytes); }

  std::uint64_t bytes_written() const { return written_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (early_.size() == 0) return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    const std::size_t taken = boost::asio::buffer_copy(buffers, early_.data());
    early_.consume(taken);
    if (early_.size() == 0) early_ = boost::beast::flat_buffer();
    boost::asio::post(socket_.get_executor(),
                      boost::beast::bind_handler(std::forward<Handler>(handler),
                                                 boost::beast::error_code(), taken));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_write_some(
        buffers, CountWritten<std::decay_t<Handler>>{std::forward<Handler>(handler), &written_,
                                                     socket_.get_executor()});
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer early_;
  std::uint64_t written_ = 0;
};

// The WebSocket layer closes a connection through this; it is the socket's own.
template <class Handler>
void async_teardown(boost::beast::role_type role, ConnectionStream& stream, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.next_layer(),
                                          std::forward<Handler>(handler));
}

}  // namespace jorv::ws
