#pragma once
// A bridge on an ephemeral loopback port and a real WebSocket client to drive it, shared by the
// bridge's tests.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/temp_dir.h"
#include "ws/ws.h"

namespace jorv::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace stdfs = std::filesystem;
using tcp = net::ip::tcp;

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The account "nobody": another local user, as a hostile process on the same machine would be.
inline constexpr uid_t kOtherUid = 65534;

// Runs `body` in a child process that has dropped to `kOtherUid` (only root can); the child ends
// with `body`'s result, or 100 when it could not drop. Build everything `body` needs before the
// call: the child is a copy of a process with threads, so it should only make system calls.
inline pid_t fork_as_other_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) {
    ::_exit(100);
  }
  ::_exit(body());
}

// The exit status of a child, or -1 when it did not end normally.
inline int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A bridge on an ephemeral loopback port, served on a thread of its own like the real one.
class BridgeTest : public jorv::test_support::TempDirTest {
 protected:
  BridgeTest() : TempDirTest("bridge-server") {}
  virtual Limits limits() const { return {}; }
  // True for a bridge that listens but accepts nothing until `start_accepting`: connections made
  // before then wait in the listener's queue, as they would behind a busy accept loop.
  virtual bool held() const { return false; }

  void start_accepting() {
    if (!std::exchange(accepting_, true)) go_.set_value();
  }

  void SetUp() override {
    TempDirTest::SetUp();
    std::promise<Bridge*> ready;
    auto started = ready.get_future();
    if (!held()) start_accepting();
    ::testing::internal::CaptureStdout();
    thread_ = std::thread([&ready, limits = limits(), go = go_.get_future()] {
      run_server(
          tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0),
          [&ready, &go](Bridge& bridge) {
            ready.set_value(&bridge);
            go.wait();
          },
          limits);
    });
    bridge_ = started.get();
    port_ = bridge_->port();
    stdout_ = ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    start_accepting();
    bridge_->stop();
    thread_.join();
    TempDirTest::TearDown();
  }

  tcp::endpoint endpoint() const {
    return tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port_);
  }

  // Runs one asynchronous client step, giving up after `limit` so that a bridge that no longer
  // answers fails the test instead of hanging it.
  template <class Start>
  beast::error_code within(tcp::socket& socket, Start start, std::chrono::milliseconds limit = 5s) {
    std::optional<beast::error_code> done;
    start([&done](beast::error_code ec, auto&&...) { done = ec; });
    io_.restart();
    io_.run_for(limit);
    if (done) return *done;
    beast::error_code ignored;
    socket.close(ignored);
    io_.restart();
    io_.run();
    return net::error::timed_out;
  }

  // A WebSocket client whose handshake must be answered in time; none when it is not.
  std::unique_ptr<websocket::stream<tcp::socket>> try_connect(std::chrono::milliseconds limit) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
    beast::error_code ec;
    ws->next_layer().connect(endpoint(), ec);
    if (!ec) {
      ec = within(
          ws->next_layer(),
          [&](auto handler) { ws->async_handshake("127.0.0.1", "/", std::move(handler)); }, limit);
    }
    if (ec) return nullptr;
    return ws;
  }

  // A client let in once a place is free again, which may come a little after the connection that
  // held it has ended: the handshake is tried again for a while.
  std::unique_ptr<websocket::stream<tcp::socket>> connect_when_free(
      int attempts = 100, std::chrono::milliseconds pause = 50ms) {
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    for (int attempt = 0; attempt < attempts && !ws; ++attempt) {
      ws = try_connect(1s);
      if (!ws) std::this_thread::sleep_for(pause);
    }
    return ws;
  }

  // The next message, or none when nothing arrives in time. The default leaves a busy machine
  // room: a reply that is due arrives, however slow the machine, long before.
  std::optional<std::string> next_within(websocket::stream<tcp::socket>& ws,
                                         std::chrono::milliseconds limit = 60s) {
    beast::flat_buffer buffer;
    const auto ec = within(
        ws.next_layer(), [&](auto handler) { ws.async_read(buffer, std::move(handler)); }, limit);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  static void send(websocket::stream<tcp::socket>& ws, const std::string& text) {
    ws.text(true);
    ws.write(net::buffer(text));
  }

  // A connected WebSocket client; `origin`, when given, is sent in the handshake.
  std::unique_ptr<websocket::stream<tcp::socket>> connect(const char* origin = nullptr) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
    ws->next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port_));
    if (origin) {
      ws->set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    ws->handshake("127.0.0.1", "/any/path");
    return ws;
  }

  static std::string round_trip(websocket::stream<tcp::socket>& ws, const std::string& text) {
    ws.text(true);
    ws.write(net::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(buffer.data());
  }

  net::io_context io_;
  std::promise<void> go_;
  bool accepting_ = false;
  std::thread thread_;
  Bridge* bridge_ = nullptr;
  std::uint16_t port_ = 0;
  std::string stdout_;
};

}  // namespace jorv::ws
