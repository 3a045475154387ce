#include "ws/ws.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "ws/bridge_fixture.h"

namespace jorv::ws {
namespace {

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
  auto b = connect("file://");
  auto c = connect("FILE:///Applications/Host/panel/index.html");
  EXPECT_EQ(round_trip(*b, "b"), "b");
  EXPECT_EQ(round_trip(*a, "a"), "a");
  EXPECT_EQ(round_trip(*c, "c"), "c");
}

// Web content of every kind sends an Origin that is not a file: one; opaque origins ("null") come
// from sandboxed frames and data: pages.
TEST_F(BridgeTest, EveryOriginButFileIsRefused) {
  for (const char* origin : {"null", "http://example.com", "HTTPS://localhost:3000",
                             "chrome-extension://abcdefghijklmnop", "", "filex://host"}) {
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
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "jorv::ws: WebSocket handshake failed: Origin not allowed: " + std::string(origin) + "\n");
  }
  // The bridge goes on accepting.
  auto ws = connect();
  EXPECT_EQ(round_trip(*ws, "still here"), "still here");
}

TEST_F(BridgeTest, TextAfterANulIsNoRequest) {
  auto ws = connect();
  const std::string text =
      std::string(R"({"type":"getBounds","prefix":"QUVAD","data":{}})") + '\0' + " trailing";
  EXPECT_EQ(round_trip(*ws, text), text);
}

TEST_F(BridgeTest, ListensOnIpv4LoopbackOnly) {
  tcp::socket socket(io_);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address_v6("::1"), port_), ec);
  EXPECT_TRUE(ec);
}

// A handshake is headers only, and only so many of them: a body or an endless header is not
// waited for nor held.
TEST_F(BridgeTest, HandshakeWithABodyOrOversizedHeadersIsDropped) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string start =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n" + key +
      "Sec-WebSocket-Version: 13\r\n";
  const std::string cases[] = {
      start + "Content-Length: 1048576\r\n\r\n",
      start + "X-Padding: " + std::string(9000, 'p') + "\r\n\r\n",
  };
  for (const std::string& request : cases) {
    ::testing::internal::CaptureStderr();
    tcp::socket socket(io_);
    socket.connect(endpoint());
    net::write(socket, net::buffer(request));
    char byte;
    const auto ec = within(socket, [&](auto handler) {
      socket.async_read_some(net::buffer(&byte, 1), std::move(handler));
    });
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
        "jorv::ws: WebSocket handshake failed: "));
  }
}

TEST_F(BridgeTest, CopyingAFileOntoItselfKeepsItAndSucceeds) {
  stdfs::create_directories(root_ / "fonts");
  stdfs::create_directories(root_ / "src");
  std::ofstream(root_ / "fonts" / "A.ttf") << "font bytes";
  std::ofstream(root_ / "src" / "shot001.png") << "frame bytes";
  stdfs::create_symlink("A.ttf", root_ / "fonts" / "link.ttf");
  auto ws = connect();

  const Json fonts = {{"type", "copyFonts"},
                      {"prefix", "ZOMEL"},
                      {"data",
                       {{"fontsFolderPath", at("fonts")},
                        {"fonts",
                         {{{"src", at("fonts/A.ttf")}, {"destName", "A.ttf"}},
                          {{"src", at("fonts/A.ttf")}, {"destName", "link.ttf"}}}}}}};
  EXPECT_EQ(round_trip(*ws, fonts.dump()),
            R"({"prefix":"ZOMEL","success":true,"type":"copyFonts"})");
  EXPECT_EQ(slurp(at("fonts/A.ttf")), "font bytes");
  EXPECT_TRUE(stdfs::is_symlink(root_ / "fonts" / "link.ttf"));

  // The sub-folder leads from the new footage folder back to the source's own folder.
  const Json self = {{"externalPath", at("src/shot001.png")}, {"internalPath", "../../src"}};
  Json assets = {{"type", "copyAssets"},
                 {"prefix", "ZOMEL"},
                 {"data",
                  {{"destFolderPath", at("collect")},
                   {"footageFolderPath", at("collect/footage")},
                   {"assets", {self}}}}};
  const std::string landed = at("collect/footage/../../src/shot001.png");
  EXPECT_EQ(Json::parse(round_trip(*ws, assets.dump())), Json({{"copiedPaths", {landed}},
                                                               {"extraCopiedPaths", Json::array()},
                                                               {"prefix", "ZOMEL"},
                                                               {"success", true},
                                                               {"type", "copyAssets"}}));
  EXPECT_EQ(slurp(at("src/shot001.png")), "frame bytes");

  // When a later asset fails, undoing the copies must not remove the source that was never
  // copied.
  assets["data"]["assets"].push_back({{"externalPath", at("src/missing.png")}});
  EXPECT_EQ(Json::parse(round_trip(*ws, assets.dump()))["success"], false);
  EXPECT_EQ(slurp(at("src/shot001.png")), "frame bytes");
}

// Opening a FIFO waits for a writer; a source like that must fail at once, and never hold the
// threads other connections' copies run on.
TEST_F(BridgeTest, FifoSourceFailsItsItemWithoutHoldingOthersUp) {
  const std::string fifo = at("pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should a request still be stuck in open(), a writer appearing lets it go, so that the
  // bridge can shut down after a failed test.
  struct Release {
    std::string path;
    ~Release() { ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK)); }
  } release{fifo};
  std::ofstream(root_ / "font.ttf") << "font";

  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> stuck;
  for (unsigned i = 0; i < std::thread::hardware_concurrency() + 2; ++i) {
    stuck.push_back(connect());
    const Json request = {{"type", "copyAssets"},
                          {"prefix", "ZOMEL"},
                          {"data",
                           {{"destFolderPath", at("c" + std::to_string(i))},
                            {"footageFolderPath", at("c" + std::to_string(i) + "/footage")},
                            {"assets", {{{"externalPath", fifo}}}}}}};
    send(*stuck.back(), request.dump());
  }
  auto other = connect();
  const Json fonts = {{"type", "copyFonts"},
                      {"prefix", "ZOMEL"},
                      {"data",
                       {{"fontsFolderPath", at("fonts")},
                        {"fonts",
                         {{{"src", fifo}, {"destName", "pipe.ttf"}},
                          {{"src", at("font.ttf")}, {"destName", "font.ttf"}}}}}}};
  send(*other, fonts.dump());
  EXPECT_EQ(next_within(*other), R"({"prefix":"ZOMEL","success":true,"type":"copyFonts"})");
  EXPECT_EQ(slurp(at("fonts/font.ttf")), "font");
  EXPECT_FALSE(stdfs::exists(root_ / "fonts" / "pipe.ttf"));
  for (auto& ws : stuck) {
    const auto reply = next_within(*ws);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(*reply)["success"], false);
  }
}

// Running out of descriptors makes accept fail for a while; the bridge must wait and carry on.
TEST_F(BridgeTest, AcceptingGoesOnAfterDescriptorsRanOut) {
  std::size_t in_use = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++in_use;
  ::testing::internal::CaptureStderr();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = in_use + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int opened = 0;
  int refused = 0;
  while (opened < 1500 && refused == 0) {
    // Take every descriptor there is, so that the bridge's accept finds none, then let go.
    std::vector<int> held;
    while (opened < 1500) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      held.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        refused = errno;
        break;
      }
      ++opened;
    }
    for (int fd : held) ::close(fd);
    if (held.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(refused, 0) << std::strerror(refused);
  auto ws = try_connect(60s);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ws);
  send(*ws, "after the flood");
  EXPECT_EQ(next_within(*ws), "after the flood");
}

// A connection that arrives while no descriptor is free: the accept fails and is retried on the
// next worker until descriptors are back, then the connection is taken and answered.
TEST_F(BridgeTest, AConnectionArrivingWithNoDescriptorFreeIsTakenWhenTheyAreBack) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
  ws->next_layer().open(tcp::v4());
  ::testing::internal::CaptureStderr();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor number becomes the limit, so no new descriptor can be made.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  beast::error_code connected;
  ws->next_layer().connect(endpoint(), connected);
  // Several of the bridge's retries (50 ms apart) fall in this time, each on the next worker.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(connected) << connected.message();
  const auto shook = within(ws->next_layer(), [&](auto handler) {
    ws->async_handshake("127.0.0.1", "/", std::move(handler));
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(shook) << shook.message();
  send(*ws, "taken");
  EXPECT_EQ(next_within(*ws), "taken");
}

// The opening of a WebSocket connection as one block of bytes: the handshake request, then
// `frame_text` as one masked text frame.
std::string handshake_with_frame(const std::string& frame_text) {
  std::string bytes =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  bytes += '\x81';
  if (frame_text.size() < 126) {
    bytes += static_cast<char>(0x80 | frame_text.size());
  } else {
    bytes += static_cast<char>(0x80 | 126);
    bytes += static_cast<char>(frame_text.size() >> 8);
    bytes += static_cast<char>(frame_text.size() & 0xFF);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  bytes.append(mask, 4);
  for (std::size_t i = 0; i < frame_text.size(); ++i) bytes += frame_text[i] ^ mask[i % 4];
  return bytes;
}

// A client that writes the request and its first frame at once, as some clients do, gets the
// frame answered.
TEST_F(BridgeTest, AFrameSentWithTheHandshakeIsAnswered) {
  // The longer one arrives partly with the request and partly after it.
  for (const std::string& text : {std::string("hello"), std::string(20000, 'x')}) {
    tcp::socket socket(io_);
    socket.connect(endpoint());
    net::write(socket, net::buffer(handshake_with_frame(text)));
    beast::flat_buffer buffer;
    http::response<http::empty_body> response;
    http::read(socket, buffer, response);
    ASSERT_EQ(response.result(), http::status::switching_protocols);
    // The answer: unmasked frames, the longer text in several.
    std::string answer;
    bool fin = false;
    while (!fin) {
      const auto have = [&](std::size_t count) {
        while (buffer.size() < count) {
          std::size_t got = 0;
          const auto ec = within(socket, [&](auto handler) {
            socket.async_read_some(buffer.prepare(64 * 1024),
                                   [&got, handler](beast::error_code e, std::size_t n) mutable {
                                     got = n;
                                     handler(e);
                                   });
          });
          buffer.commit(got);
          if (ec) return false;
        }
        return true;
      };
      ASSERT_TRUE(have(2)) << text.size();
      const auto* head = static_cast<const unsigned char*>(buffer.data().data());
      fin = (head[0] & 0x80) != 0;
      std::size_t header = 2;
      std::size_t length = head[1] & 0x7F;
      ASSERT_NE(length, 127u);
      if (length == 126) {
        ASSERT_TRUE(have(4));
        head = static_cast<const unsigned char*>(buffer.data().data());
        header = 4;
        length = (std::size_t{head[2]} << 8) | head[3];
      }
      ASSERT_TRUE(have(header + length)) << text.size();
      answer += beast::buffers_to_string(buffer.data()).substr(header, length);
      buffer.consume(header + length);
    }
    EXPECT_EQ(answer, text);
  }
}

// Replies many times the size of one frame go out in pieces as they are made; the peer still gets
// one message, the same text as a whole reply.
TEST_F(BridgeTest, RepliesLargerThanAPieceArriveWholeAsOneMessage) {
  std::string frames =
      R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":{"b":1,"a":2},)"
      R"("key":"alignLeft","frameWidth":100,"requests":[)";
  for (int i = 0; i < 60000; ++i) {
    frames += (i ? "," : "") + std::string(R"({"points":[[1,2],[3,4.5]],"layerIndex":)") +
              std::to_string(i) + "}";
  }
  frames += "]}}";
  // One result larger than a piece, between small ones.
  const std::string selection =
      R"({"type":"calculateDeltaForSelectionBatch","prefix":"QUVAD","data":{"requestId":7,)"
      R"("key":"alignCenter","requests":[0,{"layerIndex":")" +
      std::string(3 * 1024 * 1024, 'i') + R"("},{"center":[1,2]}]}})";
  const std::string echoed(3 * 1024 * 1024 + 5, 'e');
  auto ws = connect();
  for (const std::string* text : {&std::as_const(frames), &selection, &echoed}) {
    const std::string want = dispatch_request(*text);
    ASSERT_GT(want.size(), 2u * 1024 * 1024);
    EXPECT_TRUE(round_trip(*ws, *text) == want) << text->substr(0, 80);
  }
  EXPECT_EQ(round_trip(*ws, "after"), "after");
}

// Messages beyond the bridge's memory for messages wait to be read; none fails.
class SmallMemoryBridgeTest : public BridgeTest {
 protected:
  // The least there can be: one message of the largest size beside the connections' own shares.
  Limits limits() const override { return {.max_connections = 8, .message_memory = 0}; }
};

TEST_F(SmallMemoryBridgeTest, MessagesBeyondTheCeilingWaitAndAreAllAnswered) {
  constexpr int kSenders = 3;
  std::vector<std::future<bool>> answered;
  for (int i = 0; i < kSenders; ++i) {
    answered.push_back(std::async(std::launch::async, [this, i] {
      net::io_context io;
      websocket::stream<tcp::socket> ws(io);
      ws.next_layer().connect(endpoint());
      ws.handshake("127.0.0.1", "/");
      const std::string text(12 * 1024 * 1024, static_cast<char>('a' + i));
      ws.text(true);
      ws.write(net::buffer(text));
      beast::flat_buffer buffer;
      ws.read(buffer);
      return beast::buffers_to_string(buffer.data()) == text;
    }));
  }
  for (auto& one : answered) {
    ASSERT_EQ(one.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(one.get());
  }
}

// A process of another account is closed before anything it sent is read, with a report naming
// it; this user's panels are served as before.
TEST_F(BridgeTest, AnotherAccountsConnectionIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  const std::string opening = handshake_with_frame(R"({"type":"getBounds","prefix":"QUVAD"})");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::testing::internal::CaptureStderr();
  // The child's status: 0 when the bridge closed without a byte, 1 when it answered anything.
  const pid_t child = fork_as_other_user([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
    const timeval wait{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)::write(fd, opening.data(), opening.size());
    char byte;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got > 0) return 1;
    return got == 0 || errno == ECONNRESET ? 0 : 3;
  });
  EXPECT_EQ(wait_for_exit(child), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "jorv::ws: Connection refused: uid 65534 is not this user\n");
  auto ws = connect();
  EXPECT_EQ(round_trip(*ws, "mine"), "mine");
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

std::size_t lines_of(const std::string& text) { return std::ranges::count(text, '\n'); }

class HeldBridgeTest : public BridgeTest {
 protected:
  bool held() const override { return true; }
};

// A client that closes its socket right after its request leaves a socket that no process holds,
// which the kernel reports as root's. Run as root, the bridge must not take it for its own. The
// bridge accepts only once all of them have closed, so that every one is in that state.
TEST_F(HeldBridgeTest, RequestsOfAnotherAccountThatClosedAtOnceAreNotCarriedOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  const stdfs::path secret = root_ / "root-only";
  stdfs::create_directory(secret);
  stdfs::permissions(secret, stdfs::perms::owner_all);
  constexpr int kTries = 200;
  std::vector<std::string> openings;
  for (int i = 0; i < kTries; ++i) {
    const Json request = {
        {"type", "copyFonts"},
        {"prefix", "ZOMEL"},
        {"data", {{"fontsFolderPath", (secret / ("fonts" + std::to_string(i))).string()}}}};
    openings.push_back(handshake_with_frame(request.dump()));
  }
  const sockaddr_in address = loopback(port_);
  ::testing::internal::CaptureStderr();
  const pid_t child = fork_as_other_user([&] {
    for (const std::string& opening : openings) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
      if (::write(fd, opening.data(), opening.size()) != static_cast<ssize_t>(opening.size())) {
        return 3;
      }
      ::close(fd);
    }
    return 0;
  });
  EXPECT_EQ(wait_for_exit(child), 0);
  start_accepting();
  // Taken after every connection before it.
  auto ws = connect();
  EXPECT_EQ(round_trip(*ws, "mine"), "mine");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (bridge_->connections() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bridge_->connections(), 1u);
  EXPECT_TRUE(stdfs::is_empty(secret));
  EXPECT_EQ(lines_of(log), 1u) << log;
  EXPECT_TRUE(log.starts_with("jorv::ws: Connection refused: owner not found: ")) << log;
}

// While another account floods the bridge with connections, this user's panel still gets a place
// and an answer every time, and the refusals take a line a second here (a minute by default), with
// the count of those left out, not one each.
class FloodedBridgeTest : public BridgeTest {
 protected:
  Limits limits() const override { return {.max_connections = 16, .refusal_report_interval = 1s}; }
};

TEST_F(FloodedBridgeTest, AnotherAccountsFloodNeitherShutsPanelsOutNorFillsTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  constexpr int kFlooders = 4;
  constexpr std::int64_t kFloodMs = 3000;
  const std::string opening = handshake_with_frame("flood");
  const sockaddr_in address = loopback(port_);
  const std::int64_t until = monotonic_ms() + kFloodMs;
  ::testing::internal::CaptureStderr();
  // Each flooder's status: 0 when it was never answered, 1 when it was.
  std::vector<pid_t> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(fork_as_other_user([&] {
      // Bursts of connections at once, each then read to its end.
      constexpr int kBurst = 64;
      int connections = 0;
      while (monotonic_ms() < until) {
        int fds[kBurst];
        int opened = 0;
        for (; opened < kBurst; ++opened) {
          fds[opened] = ::socket(AF_INET, SOCK_STREAM, 0);
          if (::connect(fds[opened], reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
              0) {
            ::close(fds[opened]);
            break;
          }
          (void)::write(fds[opened], opening.data(), opening.size());
        }
        connections += opened;
        for (int i = 0; i < opened; ++i) {
          const timeval wait{.tv_sec = 10, .tv_usec = 0};
          ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
          char byte;
          if (::read(fds[i], &byte, 1) > 0) return 1;
          ::close(fds[i]);
        }
      }
      return connections > 0 ? 0 : 2;
    }));
  }
  int panels = 0;
  int answered = 0;
  while (monotonic_ms() < until) {
    const auto next = std::chrono::steady_clock::now() + 100ms;
    ++panels;
    if (auto panel = try_connect(10s)) {
      send(*panel, "panel");
      if (next_within(*panel, 10s) == "panel") ++answered;
    }
    std::this_thread::sleep_until(next);
  }
  for (pid_t flooder : flooders) EXPECT_EQ(wait_for_exit(flooder), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answered, panels);
  EXPECT_GE(panels, 20);
  EXPECT_LE(lines_of(log), kFloodMs / 1000 + 1) << log.substr(0, 1000);
  const std::string first = "jorv::ws: Connection refused: uid 65534 is not this user\n";
  ASSERT_TRUE(log.starts_with(first)) << log.substr(0, 1000);
  std::istringstream lines(log);
  int counted = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with(first.substr(0, first.size() - 1))) << line;
    if (line.ends_with(" times since the last report)")) ++counted;
  }
  EXPECT_GE(counted, 1);
}

// Connections that never complete their handshake would hold every place for good.
class ShortHandshakeBridgeTest : public BridgeTest {
 protected:
  Limits limits() const override { return {.handshake_timeout = 300ms}; }
};

TEST_F(ShortHandshakeBridgeTest, SilentConnectionsGiveWayToAPanelAfterTheDeadline) {
  constexpr std::size_t kSilent = 1100;
  // Both ends of every connection live in this process.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  raised.rlim_cur = std::max<rlim_t>(saved.rlim_cur, 4 * kSilent);
  if (raised.rlim_max < raised.rlim_cur) raised.rlim_max = raised.rlim_cur;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
  ::testing::internal::CaptureStderr();
  std::vector<tcp::socket> silent;
  for (std::size_t i = 0; i < kSilent; ++i) {
    silent.emplace_back(io_);
    silent.back().connect(endpoint());
  }
  // Every place is taken now; a panel is let in once the silent ones have been closed.
  auto panel = connect_when_free();
  char byte;
  const auto ended = within(silent.front(), [&](auto handler) {
    silent.front().async_read_some(net::buffer(&byte, 1), std::move(handler));
  });
  silent.clear();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(ended == net::error::eof || ended == net::error::connection_reset) << ended.message();
  ASSERT_TRUE(panel);
  EXPECT_EQ(round_trip(*panel, "in"), "in");
}

// A client that sends requests and never reads would keep their replies in memory for good.
class ShortStallBridgeTest : public BridgeTest {
 protected:
  Limits limits() const override { return {.max_connections = 1, .stall_timeout = 300ms}; }
};

TEST_F(ShortStallBridgeTest, AReaderThatNeverReadsIsClosedAndItsPlaceFreed) {
  auto reader = std::make_unique<websocket::stream<tcp::socket>>(io_);
  reader->next_layer().open(tcp::v4());
  // A small window, so that the reply fills what the system holds for it quickly.
  reader->next_layer().set_option(net::socket_base::receive_buffer_size(64 * 1024));
  reader->next_layer().connect(endpoint());
  reader->handshake("127.0.0.1", "/");
  // Echoed whole; far more than the two sockets' buffers take.
  send(*reader, std::string(8 * 1024 * 1024, 'e'));
  const int fd = reader->next_layer().native_handle();
  tcp_info info{};
  for (int i = 0; i < 1000; ++i) {
    socklen_t size = sizeof info;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    if (info.tcpi_state == TCP_CLOSE) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE);
  // Its place, the only one, is free again.
  auto panel = connect_when_free();
  ASSERT_TRUE(panel);
  EXPECT_EQ(round_trip(*panel, "next"), "next");
}

// A message begun and never finished would keep its buffer for good.
TEST_F(ShortStallBridgeTest, AMessageLeftUnfinishedIsClosedAndItsPlaceFreed) {
  tcp::socket socket(io_);
  socket.connect(endpoint());
  std::string opening = handshake_with_frame("");
  // The frame header announces a message of 1 MiB, of which only a part follows.
  opening.resize(opening.size() - 6);
  opening += "\x81\xFF";
  constexpr std::uint64_t kAnnounced = 1 << 20;
  for (int shift = 56; shift >= 0; shift -= 8) opening += static_cast<char>(kAnnounced >> shift);
  opening += std::string(4, '\0') + std::string(100'000, 'p');
  net::write(socket, net::buffer(opening));
  char byte;
  beast::error_code ec;
  std::size_t answered = 0;
  while (!ec) {
    ec = within(
        socket,
        [&](auto handler) { socket.async_read_some(net::buffer(&byte, 1), std::move(handler)); },
        10s);
    if (!ec) ++answered;
  }
  // Only the handshake's answer came back.
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  EXPECT_GT(answered, 0u);
  auto panel = connect_when_free();
  ASSERT_TRUE(panel);
  EXPECT_EQ(round_trip(*panel, "next"), "next");
}

// The opening of a connection that starts a text message of `announced` bytes and sends the first
// `sent` of them, unmasked by a zero key.
std::string opening_of_large_message(std::uint64_t announced, std::size_t sent) {
  std::string bytes = handshake_with_frame("");
  bytes.resize(bytes.size() - 6);
  bytes += "\x81\xFF";
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(announced >> shift);
  bytes += std::string(4, '\0') + std::string(sent, 'p');
  return bytes;
}

// A loopback socket of this process's own, outside Asio, for clients that only send.
struct RawClient {
  explicit RawClient(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Whether the bridge ends the connection by `deadline`; what it sent before is read and dropped.
  bool ended_by(std::chrono::steady_clock::time_point deadline) const {
    char scratch[4096];
    while (true) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd watched{fd, POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready == 0 && left.count() <= 0) return false;
      if (ready <= 0) continue;
      const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }

  int fd;
  bool connected = false;
};

// The sockets of the bridge at `port` that the peer has closed and the bridge has not.
int close_wait_sockets(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
        state == "08") {
      ++count;
    }
  }
  return count;
}

// Large messages that stall, trickle or are given up cannot keep panels from being answered.
class BudgetBridgeTest : public BridgeTest {
 protected:
  // Room for one large message at a time beside the connections' own shares.
  Limits limits() const override {
    return {.max_connections = 300, .stall_timeout = kStall, .message_memory = 0};
  }
  static constexpr auto kStall = 8s;
};

TEST_F(BudgetBridgeTest, StalledLargeMessagesNeitherShutPanelsOutNorKeepTheirPlaces) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  raised.rlim_cur = std::max<rlim_t>(saved.rlim_cur, 4096);
  if (raised.rlim_max < raised.rlim_cur) raised.rlim_max = raised.rlim_cur;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kAnnounced = 15 << 20;
  // Each fills its own share with the start of a large message: 31 then trickle, 31 fall silent.
  const std::string opening = opening_of_large_message(kAnnounced, 64 * 1024);
  std::vector<std::unique_ptr<RawClient>> trickling, silent;
  const auto attack_start = Clock::now();
  for (auto* group : {&trickling, &silent}) {
    for (int i = 0; i < 31; ++i) {
      group->push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(group->back()->connected && group->back()->send_all(opening));
    }
  }
  std::atomic<bool> stop_trickling{false};
  std::thread trickle([&] {
    while (!stop_trickling) {
      for (const auto& client : trickling) (void)client->send_all("p");
      for (int i = 0; i < 20 && !stop_trickling; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);

  // A panel is let in and answered at once: its request fits the share it has of its own.
  const std::string request = R"({"type":"getBounds","prefix":"QUVAD","data":{}})";
  auto panel = try_connect(30s);
  ASSERT_TRUE(panel);
  send(*panel, request);
  EXPECT_EQ(next_within(*panel, 30s), dispatch_request(request));

  // Panels that start a large message, wait for room for it and give up free their places and
  // descriptors at once, well before the stall limit.
  {
    const std::string given_up = opening_of_large_message(kAnnounced, 65 * 1024);
    std::vector<std::unique_ptr<RawClient>> giving_up;
    for (int i = 0; i < 200; ++i) {
      giving_up.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(giving_up.back()->connected && giving_up.back()->send_all(given_up));
    }
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(close_wait_sockets(port_), 0);
  EXPECT_LE(bridge_->connections(), 63u);

  // The silent and the trickling are closed once they have not moved by a piece in the stall
  // limit, waiting for room or not.
  const auto deadline = attack_start + kStall + 5s;
  int silent_open = 0, trickling_open = 0;
  for (const auto& client : silent) silent_open += client->ended_by(deadline) ? 0 : 1;
  for (const auto& client : trickling) trickling_open += client->ended_by(deadline) ? 0 : 1;
  stop_trickling = true;
  trickle.join();
  EXPECT_EQ(silent_open, 0);
  EXPECT_EQ(trickling_open, 0);
  EXPECT_EQ(round_trip(*panel, request), dispatch_request(request));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Every byte a slow reader takes counts: it is never closed for a stall and gets its whole reply,
// however long one frame of it takes.
class SlowReaderBridgeTest : public BridgeTest {
 protected:
  Limits limits() const override { return {.stall_timeout = 1s}; }
};

TEST_F(SlowReaderBridgeTest, AReaderTakingAFewBytesAtATimeGetsItsWholeReply) {
  // Far more than the two sockets' buffers take, so that the reply waits on the reader throughout.
  const std::string text(8 * 1024 * 1024, 'r');
  tcp::socket socket(io_);
  socket.connect(endpoint());
  std::string opening = opening_of_large_message(text.size(), 0);
  opening += text;
  net::write(socket, net::buffer(opening));
  // Far slower than a piece of the reply per stall limit, but moving.
  std::string received;
  char piece[4096];
  for (int i = 0; i < 24; ++i) {
    std::this_thread::sleep_for(250ms);
    beast::error_code ec;
    received.append(piece, socket.read_some(net::buffer(piece), ec));
    ASSERT_FALSE(ec) << ec.message() << " after " << received.size() << " bytes";
  }
  // Then the rest at once: the handshake's answer, then the text in frames of its own.
  std::size_t payload = 0;
  beast::error_code ec;
  while (!ec && payload < text.size()) {
    std::string more(1 << 20, '\0');
    ec = within(socket, [&](auto handler) {
      socket.async_read_some(net::buffer(more),
                             [&, handler](beast::error_code e, std::size_t n) mutable {
                               received.append(more, 0, n);
                               handler(e);
                             });
    });
    const auto body = received.find("\r\n\r\n");
    if (body == std::string::npos) continue;
    // Enough once the frames' payloads add up to the text.
    std::size_t at = body + 4;
    payload = 0;
    while (at + 2 <= received.size()) {
      const auto* head = reinterpret_cast<const unsigned char*>(received.data() + at);
      std::size_t header = 2, length = head[1] & 0x7F;
      if (length == 126 && at + 4 <= received.size()) {
        header = 4;
        length = (std::size_t{head[2]} << 8) | head[3];
      } else if (length == 127 && at + 10 <= received.size()) {
        header = 10;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | head[i];
      } else if (length >= 126) {
        break;
      }
      if (at + header + length > received.size()) break;
      EXPECT_TRUE(std::all_of(received.begin() + at + header,
                              received.begin() + at + header + length,
                              [](char c) { return c == 'r'; }));
      payload += length;
      at += header + length;
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(payload, text.size());
}

class SmallBridgeTest : public BridgeTest {
 protected:
  Limits limits() const override { return {.max_connections = 2, .accept_backoff = 10ms}; }
};

TEST_F(SmallBridgeTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  auto a = connect();
  auto b = connect();
  EXPECT_EQ(round_trip(*a, "a"), "a");
  EXPECT_EQ(round_trip(*b, "b"), "b");
  tcp::socket extra(io_);
  extra.connect(endpoint());
  char byte;
  const auto ec = within(extra, [&](auto handler) {
    extra.async_read_some(net::buffer(&byte, 1), std::move(handler));
  });
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();

  // Once a connection has ended, its place is free again.
  a->close(websocket::close_code::normal);
  auto c = connect_when_free(200, 10ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(round_trip(*c, "c"), "c");
}

// The bridge's sockets: its listener and its connections, which have the bridge's port as their
// own; a panel's end of a connection has it as its peer's.
std::vector<int> sockets_on_port(std::uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

// A program started while the bridge runs (a browser opened from the window) would otherwise keep
// the port and the panels' connections after the program has ended.
TEST_F(BridgeTest, ItsListenerAndConnectionsAreClosedOnExec) {
  auto ws = connect();
  EXPECT_EQ(round_trip(*ws, "a"), "a");
  const auto bridge_sockets = sockets_on_port(port_);
  EXPECT_EQ(bridge_sockets.size(), 2u) << "the listener and one connection";
  for (int fd : bridge_sockets) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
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
