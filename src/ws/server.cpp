#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fs/fs.h"
#include "ws/ws.h"

namespace jorv::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A system error in the program's usual form, "Address already in use (os error 98)".
std::string system_error_text(const beast::error_code& ec) {
  if (ec.category() == beast::system_category()) return fs::error_text(ec.value());
  return ec.message();
}

// One write per report, so reports of two connections never interleave.
void report(std::string_view message) {
  const std::string line = "jorv::ws: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Web pages always send their http(s) origin with a WebSocket handshake, while the host's panels
// send none, "null" or a file: origin. Refusing web origins keeps any page open in a browser on
// this machine from driving the bridge's file operations.
bool is_web_origin(std::string_view origin) {
  std::string lower;
  for (char c : origin.substr(0, 8)) lower += ascii_lower(c);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::any_io_executor file_work)
      : ws_(std::move(socket)), file_work_(std::move(file_work)) {}

  void start() {
    http::async_read(ws_.next_layer(), buffer_, request_,
                     beast::bind_front_handler(&Session::on_request, shared_from_this()));
  }

 private:
  void on_request(beast::error_code ec, std::size_t) {
    if (ec) return report(std::string("WebSocket handshake failed: ") + ec.message());
    if (const auto origin = request_.find(http::field::origin);
        origin != request_.end() &&
        is_web_origin({origin->value().data(), origin->value().size()})) {
      refusal_.emplace(http::status::forbidden, request_.version());
      refusal_->set(http::field::content_type, "text/plain");
      refusal_->body() = "Forbidden\n";
      refusal_->keep_alive(false);
      refusal_->prepare_payload();
      http::async_write(ws_.next_layer(), *refusal_,
                        beast::bind_front_handler(&Session::on_refused, shared_from_this()));
      return;
    }
    ws_.async_accept(request_, beast::bind_front_handler(&Session::on_accept, shared_from_this()));
  }

  void on_refused(beast::error_code, std::size_t) {
    report("WebSocket handshake failed: Origin not allowed");
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  void on_accept(beast::error_code ec) {
    if (ec) return report(std::string("WebSocket handshake failed: ") + ec.message());
    buffer_.clear();
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  // A read error ends the connection: Beast reports the stream as finished from then on.
  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return;
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      return do_read();
    }
    RoutedRequest routed = route_request(beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    if (!routed.file_work) return send(answer_request(std::move(routed)));
    // File work blocks; it runs on the pool while this connection reads nothing further.
    net::post(file_work_, [self = shared_from_this(), routed = std::move(routed)]() mutable {
      std::string reply = answer_request(std::move(routed));
      net::post(self->ws_.get_executor(),
                [self, reply = std::move(reply)]() mutable { self->send(std::move(reply)); });
    });
  }

  void send(std::string reply) {
    reply_ = std::move(reply);
    ws_.text(true);
    ws_.async_write(net::buffer(reply_),
                    beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  // A failed send is not reported; the next read finds out whether the connection still works.
  void on_write(beast::error_code, std::size_t) { do_read(); }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::optional<http::response<http::string_body>> refusal_;
  std::string reply_;
  net::any_io_executor file_work_;
};

}  // namespace

void handle_connection(tcp::socket socket, const net::any_io_executor& file_work) {
  std::make_shared<Session>(std::move(socket), file_work)->start();
}

struct Bridge::State {
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  net::io_context acceptor_context{1};
  tcp::acceptor acceptor{acceptor_context};
  // One single-threaded event loop per worker: a connection stays on its loop, so its steps
  // never hop between threads.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<net::thread_pool> file_work;
  std::size_t next_loop = 0;

  void accept_next() {
    net::io_context& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
      // The first failed accept, for whatever reason, ends the bridge without a message.
      if (ec) return;
      // Replies are small and each panel waits for its answer: send them without delay.
      socket.set_option(tcp::no_delay(true), ec);
      const auto executor = socket.get_executor();
      net::post(executor,
                [s = std::make_shared<tcp::socket>(std::move(socket)),
                 work = file_work->get_executor()] { handle_connection(std::move(*s), work); });
      accept_next();
    });
  }

  void shut_down() {
    // File work under way is finished first; its answers go nowhere once the loops are stopped.
    if (file_work) file_work->join();
    guards.clear();
    for (auto& loop : loops) loop->stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
    // Pending tasks hold connections: destroy those of the pool before the loops that own their
    // sockets, then the loops, which closes every remaining connection.
    file_work.reset();
    loops.clear();
  }
};

Bridge::Bridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

Bridge::~Bridge() {
  if (state_) state_->shut_down();
}

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(const tcp::endpoint& endpoint) {
  auto state = std::make_unique<State>();
  try {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    state->file_work = std::make_unique<net::thread_pool>(count);
    for (unsigned i = 0; i < count; ++i) {
      state->loops.push_back(std::make_unique<net::io_context>(1));
      state->guards.emplace_back(state->loops.back()->get_executor());
      state->threads.emplace_back([loop = state->loops.back().get()] { loop->run(); });
    }
  } catch (const std::system_error& e) {
    state->shut_down();
    return std::unexpected("Failed to create the WebSocket runtime: " +
                           fs::error_text(e.code().value()));
  }
  beast::error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  // As the runtime's listeners do by default: a restart must not wait for old connections
  // lingering in TIME_WAIT. A listener that holds the port still makes the bind fail.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    state->shut_down();
    return std::unexpected("Failed to bind WebSocket server: " + system_error_text(ec));
  }
  return std::unique_ptr<Bridge>(new Bridge(std::move(state)));
}

std::string Bridge::listening_address() const {
  const auto local = state_->acceptor.local_endpoint();
  return local.address().to_string() + ":" + std::to_string(local.port());
}

std::uint16_t Bridge::port() const { return state_->acceptor.local_endpoint().port(); }

void Bridge::run() {
  state_->accept_next();
  state_->acceptor_context.run();
  state_->shut_down();
}

void Bridge::stop() {
  net::post(state_->acceptor_context, [state = state_.get()] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
}

void run_server(const tcp::endpoint& endpoint, const std::function<void(Bridge&)>& ready) {
  auto bridge = Bridge::start(endpoint);
  if (!bridge) return report(bridge.error());
  std::cout << "WebSocket server running on ws://" << (*bridge)->listening_address() << '\n'
            << std::flush;
  if (ready) ready(**bridge);
  (*bridge)->run();
}

void spawn_server() {
  try {
    std::thread([] {
      run_server(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), kPort));
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", fs::error_text(e.code().value()).c_str());
    std::abort();
  }
}

}  // namespace jorv::ws
