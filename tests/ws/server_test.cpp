#include "ws/ws.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <future>
#include <thread>

namespace jorv::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A bridge on an ephemeral loopback port, served on a thread of its own like the real one.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<Bridge*> ready;
    auto started = ready.get_future();
    ::testing::internal::CaptureStdout();
    thread_ = std::thread([&ready] {
      run_server(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0),
                 [&ready](Bridge& bridge) { ready.set_value(&bridge); });
    });
    bridge_ = started.get();
    port_ = bridge_->port();
    stdout_ = ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    bridge_->stop();
    thread_.join();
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
  std::thread thread_;
  Bridge* bridge_ = nullptr;
  std::uint16_t port_ = 0;
  std::string stdout_;
};

TEST_F(BridgeTest, AnnouncesItsAddressAndAnswersOverWebSocket) {
  EXPECT_EQ(stdout_, "WebSocket server running on ws://127.0.0.1:" + std::to_string(port_) + "\n");
  auto ws = connect();
  EXPECT_EQ(round_trip(*ws, "hello"), "hello");
  EXPECT_EQ(round_trip(*ws, ""), "");
  EXPECT_EQ(
      round_trip(*ws, R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1,2]]}})"),
      R"({"bounds":{"bottom":2.0,"left":1.0,"right":1.0,"top":2.0},"prefix":"QUVAD","type":"getBounds"})");
}

TEST_F(BridgeTest, BinaryIsIgnoredPingAnsweredAndRequestsKeepTheirOrder) {
  auto ws = connect();
  bool pong = false;
  ws->control_callback([&pong](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pong = true;
  });
  ws->binary(true);
  ws->write(net::buffer(std::string("\x01\x02")));
  ws->ping({});
  // Two requests back to back: each answer comes in the order sent, none for the binary message.
  ws->text(true);
  ws->write(net::buffer(std::string("first")));
  ws->write(net::buffer(std::string(R"({"type":"getBounds","prefix":"QUVAD","data":{}})")));
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "first");
  EXPECT_TRUE(pong);
  buffer.clear();
  ws->read(buffer);
  EXPECT_TRUE(beast::buffers_to_string(buffer.data()).starts_with(R"({"bounds":)"));
  ws->close(websocket::close_code::normal);
}

TEST_F(BridgeTest, FileWorkIsAnsweredInTurn) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("bridge-server-" + std::to_string(port_));
  auto ws = connect();
  const std::string fonts = R"({"type":"copyFonts","prefix":"ZOMEL","data":{"fontsFolderPath":")" +
                            (dir / "fonts").string() + R"(","requestId":1}})";
  const std::string no_base = R"({"type":"writeReport","prefix":"ZOMEL","data":{"reportBase":""}})";
  ws->text(true);
  ws->write(net::buffer(fonts));
  ws->write(net::buffer(no_base));
  ws->write(net::buffer(std::string("last")));
  beast::flat_buffer buffer;
  const auto next = [&] {
    buffer.clear();
    ws->read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  EXPECT_EQ(next(), R"({"prefix":"ZOMEL","requestId":1,"success":true,"type":"copyFonts"})");
  EXPECT_EQ(next(), no_base);
  EXPECT_EQ(next(), "last");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "fonts"));
  std::filesystem::remove_all(dir);
}

TEST_F(BridgeTest, ConnectionsAreServedSideBySide) {
  auto a = connect();
  auto b = connect("null");
  auto c = connect("file://");
  EXPECT_EQ(round_trip(*b, "b"), "b");
  EXPECT_EQ(round_trip(*a, "a"), "a");
  EXPECT_EQ(round_trip(*c, "c"), "c");
}

TEST_F(BridgeTest, BrowserOriginIsRefused) {
  for (const char* origin : {"http://example.com", "HTTPS://localhost:3000"}) {
    ::testing::internal::CaptureStderr();
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port_));
    http::request<http::empty_body> request(http::verb::get, "/", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::origin, origin);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result(), http::status::forbidden) << origin;
    // The bridge writes its report before it shuts the connection, so reading to the end of the
    // stream makes sure the report is there.
    beast::error_code ec;
    char byte;
    while (!ec) socket.read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "jorv::ws: WebSocket handshake failed: Origin not allowed\n");
  }
  // The bridge goes on accepting.
  auto ws = connect();
  EXPECT_EQ(round_trip(*ws, "still here"), "still here");
}

TEST_F(BridgeTest, ListensOnIpv4LoopbackOnly) {
  tcp::socket socket(io_);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address_v6("::1"), port_), ec);
  EXPECT_TRUE(ec);
}

TEST(Bridge, TakenPortIsReportedAndTheCallerGoesOn) {
  net::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run_server(taken.local_endpoint(), [](Bridge&) { ADD_FAILURE() << "bridge started"; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "jorv::ws: Failed to bind WebSocket server: Address already in use (os error 98)\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace jorv::ws
