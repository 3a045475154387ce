// Load client for the panel bridge: round trips of small "getBounds" requests over 1 and 8
// connections (each sender waits for its reply), and the server's resident memory with 1,000 idle
// connections. It drives our bridge and a peer echo server alike, so both are measured by the
// same client in one run. Besides: the floor of one loopback TCP connection passing messages of
// the request's size back and forth, the time of one "copyFonts" request, and the server's memory
// before, during and after a flood of partial large messages.
//
//   bridge_bench rt PORT SECONDS CONNECTIONS   -> "rt/s p50_us p99_us"
//   bridge_bench idle PORT PID COUNT           -> "idle_kib loaded_kib"
//   bridge_bench tcp-echo PORT                 (the floor's echo server; runs until killed)
//   bridge_bench tcp PORT SECONDS              -> "rt/s p50_us p99_us"
//   bridge_bench ws-echo PORT                  (a plain Beast WebSocket echo; runs until killed)
//   bridge_bench copy PORT SRC FOLDER NAME     -> "seconds"
//   bridge_bench flood PORT PID COUNT MIB      -> "idle_kib loaded_kib after_kib"
//   bridge_bench count PORT N                  N round trips on one connection, one after another
//   bridge_bench batch PORT PID MIB            -> "idle_kib peak_kib reply_bytes"
//   bridge_bench during PORT FOLDER SRC ITEMS  -> "one_ms long_min_s long_max_s"
//   bridge_bench unread PORT PID COUNT MIB     -> "idle_kib held_kib peak_kib"
//   bridge_bench unfinished PORT PID COUNT MIB -> "idle_kib held_kib kib_at_35s kib_at_70s"
//   bridge_bench batches PORT PID COUNT MIB    -> "idle_kib peak_kib whole reply_bytes seconds"
//   bridge_bench burst PORT PID COUNT FOLDER SRC
//                                     -> "idle_kib peak_kib after_kib peak_threads after_threads"
//   bridge_bench attack PORT SECONDS  -> "first_ms worst_ms panels"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "proc_status.h"
#include "ws/ws.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using jorv::bench::status_kib;

namespace {

constexpr const char* kRequest =
    R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[0,0],[1920,1080],[640,360]],"requestId":12345}})";

void raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::unique_ptr<websocket::stream<tcp::socket>> open(net::io_context& io, unsigned short port) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  ws->next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->handshake("127.0.0.1", "/");
  ws->text(true);
  return ws;
}

long rss_kib(int pid) { return status_kib("VmRSS:", pid); }

void print_latencies(std::vector<std::uint32_t>& all, double elapsed);

int round_trips(unsigned short port, double seconds, int connections) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<std::uint32_t>> latencies(connections);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      net::io_context io;
      auto ws = open(io, port);
      beast::flat_buffer buffer;
      const auto exchange = [&] {
        ws->write(net::buffer(std::string_view(kRequest)));
        buffer.clear();
        ws->read(buffer);
      };
      for (int i = 0; i < 200; ++i) exchange();  // warm-up
      ++ready;
      while (!go) std::this_thread::yield();
      auto& mine = latencies[c];
      mine.reserve(1 << 20);
      while (!stop) {
        const auto start = Clock::now();
        exchange();
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
      }
      ws->close(websocket::close_code::normal);
    });
  }
  while (ready < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : threads) t.join();
  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  print_latencies(all, elapsed);
  return 0;
}

int idle(unsigned short port, int pid, int count) {
  net::io_context io;
  const long before = rss_kib(pid);
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> open_connections;
  for (int i = 0; i < count; ++i) open_connections.push_back(open(io, port));
  // One request on the last connection makes sure the server has taken every handshake.
  beast::flat_buffer buffer;
  open_connections.back()->write(net::buffer(std::string_view(kRequest)));
  open_connections.back()->read(buffer);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("%ld %ld\n", before, rss_kib(pid));
  return 0;
}

void print_latencies(std::vector<std::uint32_t>& all, double elapsed) {
  std::sort(all.begin(), all.end());
  const auto pct = [&all](double p) {
    return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))] / 1000.0;
  };
  std::printf("%.0f %.1f %.1f\n", all.size() / elapsed, pct(0.50), pct(0.99));
}

bool read_exactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exactly(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The physical floor's far end, a process of its own like the bridge: echoes messages of the
// request's size over each connection in turn with blocking calls. No framing, no parsing, no
// event loop.
int tcp_echo(unsigned short port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("tcp echo");
    return 1;
  }
  std::printf("tcp echo running on %u\n", port);
  std::fflush(stdout);
  const std::size_t size = std::strlen(kRequest);
  std::string message(size, '\0');
  while (true) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (read_exactly(fd, message.data(), size) && write_exactly(fd, message.data(), size)) {
    }
    ::close(fd);
  }
}

// A plain WebSocket echo server on the same library as the bridge: one event loop, asynchronous
// reads and writes, every text message sent back unchanged. The bridge's own work per request
// (reading, routing, answering) is what it adds on top of this.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {}
  void start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->buffer_.consume(self->buffer_.size());
        self->read();
      });
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

int ws_echo(unsigned short port) {
  net::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<EchoSession>(std::move(socket))->start();
      }
      accept();
    });
  };
  accept();
  std::printf("ws echo running on %u\n", port);
  std::fflush(stdout);
  io.run();
  return 0;
}

// The physical floor: one loopback TCP connection passing messages of the request's size.
int tcp_floor(unsigned short port, double seconds) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("tcp floor");
    return 1;
  }
  const std::size_t size = std::strlen(kRequest);
  std::string message(kRequest);
  std::string back(size, '\0');
  const auto exchange = [&] {
    write_exactly(fd, message.data(), size);
    read_exactly(fd, back.data(), size);
  };
  for (int i = 0; i < 200; ++i) exchange();
  std::vector<std::uint32_t> all;
  all.reserve(1 << 20);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (auto now = start; now < end;) {
    exchange();
    const auto after = Clock::now();
    all.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(after - now).count()));
    now = after;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  print_latencies(all, elapsed);
  return 0;
}

// One "copyFonts" request for one file, timed from sending to its answer.
int copy(unsigned short port, const std::string& src, const std::string& folder,
         const std::string& name) {
  net::io_context io;
  auto ws = open(io, port);
  const nlohmann::json request = {
      {"type", "copyFonts"},
      {"prefix", "ZOMEL"},
      {"data", {{"fontsFolderPath", folder}, {"fonts", {{{"src", src}, {"destName", name}}}}}}};
  const std::string text = request.dump();
  beast::flat_buffer buffer;
  const auto start = Clock::now();
  ws->write(net::buffer(text));
  ws->read(buffer);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string reply = beast::buffers_to_string(buffer.data());
  if (reply.find("\"success\":true") == std::string::npos) {
    std::fprintf(stderr, "bridge_bench: copyFonts answered %s\n", reply.c_str());
    return 1;
  }
  std::printf("%.6f\n", elapsed);
  return 0;
}

// COUNT connections each send all but the last byte of one MIB-sized text message and hold it,
// then all close at once: the server's memory before, while they hold, and after they closed.
int flood(unsigned short port, int pid, int count, std::size_t mib) {
  net::io_context io;
  const long idle_kib = rss_kib(pid);
  const std::size_t length = mib * 1024 * 1024 - 16;
  std::string header = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift);
  header += std::string(4, '\0');  // a zero mask leaves the payload as it is
  const std::string payload(length - 1, 'a');
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> held;
  for (int i = 0; i < count; ++i) {
    held.push_back(open(io, port));
    net::write(held.back()->next_layer(), net::buffer(header));
    net::write(held.back()->next_layer(), net::buffer(payload));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long loaded_kib = rss_kib(pid);
  for (auto& ws : held) {
    beast::error_code ignored;
    ws->next_layer().close(ignored);
  }
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::printf("%ld %ld %ld\n", idle_kib, loaded_kib, rss_kib(pid));
  return 0;
}

// N round trips on one connection: the server's instructions for it are counted from outside.
int count(unsigned short port, long n) {
  net::io_context io;
  auto ws = open(io, port);
  beast::flat_buffer buffer;
  for (long i = 0; i < n; ++i) {
    ws->write(net::buffer(std::string_view(kRequest)));
    buffer.clear();
    ws->read(buffer);
  }
  ws->close(websocket::close_code::normal);
  return 0;
}

long peak_rss_kib(int pid) { return status_kib("VmHWM:", pid); }

// A frame batch of MIB mebibytes whose requests are all 0, each giving a result of its own.
std::string batch_request(std::size_t mib) {
  const std::string head =
      R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":1,"requests":[0)";
  const std::string tail = "]}}";
  std::string request = head;
  const std::size_t size = mib * 1024 * 1024;
  request.reserve(size);
  while (request.size() + 2 + tail.size() <= size) request += ",0";
  request += tail;
  return request;
}

// One frame batch of MIB mebibytes whose requests are all 0, each giving a result of its own:
// the server's memory before and at its peak, which must have been reached by the time the reply
// is in (the server is expected to have been started just for this), and the reply's size.
int batch(unsigned short port, int pid, std::size_t mib) {
  net::io_context io;
  auto ws = open(io, port);
  ws->read_message_max(0);
  const long idle_kib = rss_kib(pid);
  std::string request = batch_request(mib);
  ws->write(net::buffer(request));
  request = std::string();
  beast::flat_buffer buffer;
  ws->read(buffer);
  const std::size_t reply = buffer.size();
  if (reply < 64 ||
      beast::buffers_to_string(buffer.data()).compare(0, 18, R"({"requestId":1,"re)") != 0) {
    std::fprintf(stderr, "bridge_bench: the batch was not answered\n");
    return 1;
  }
  std::printf("%ld %ld %zu\n", idle_kib, peak_rss_kib(pid), reply);
  return 0;
}

// A "copyFonts" request that copies SRC into FOLDER ITEMS times, over a few names in turn.
std::string collection(const std::string& folder, const std::string& src, int items) {
  nlohmann::json fonts = nlohmann::json::array();
  for (int i = 0; i < items; ++i) {
    fonts.push_back({{"src", src}, {"destName", "f" + std::to_string(i % 16) + ".ttf"}});
  }
  return nlohmann::json{{"type", "copyFonts"},
                        {"prefix", "ZOMEL"},
                        {"data", {{"fontsFolderPath", folder}, {"fonts", fonts}}}}
      .dump();
}

// Eight long collections on eight connections, and while they run, a one-font copy on a ninth:
// how long the one font took, and how long the collections took (which must be longer).
int during(unsigned short port, const std::string& folder, const std::string& src, int items) {
  constexpr int kLong = 8;
  std::vector<double> long_seconds(kLong, 0.0);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLong; ++i) {
    threads.emplace_back([&, i] {
      net::io_context io;
      auto ws = open(io, port);
      const std::string text = collection(folder + "/long" + std::to_string(i), src, items);
      const auto start = Clock::now();
      ws->write(net::buffer(text));
      ++sent;
      beast::flat_buffer buffer;
      ws->read(buffer);
      long_seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  while (sent < kLong) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  net::io_context io;
  auto ws = open(io, port);
  const std::string one = collection(folder + "/one", src, 1);
  beast::flat_buffer buffer;
  const auto start = Clock::now();
  ws->write(net::buffer(one));
  ws->read(buffer);
  const double one_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (auto& t : threads) t.join();
  std::printf("%.2f %.2f %.2f\n", one_ms,
              *std::min_element(long_seconds.begin(), long_seconds.end()),
              *std::max_element(long_seconds.begin(), long_seconds.end()));
  return 0;
}

// COUNT connections each send a MIB batch and never read its reply: the server's memory before,
// a few seconds later, and at its peak.
int unread(unsigned short port, int pid, int count, std::size_t mib) {
  net::io_context io;
  const long idle_kib = rss_kib(pid);
  const std::string request = batch_request(mib);
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> held;
  for (int i = 0; i < count; ++i) {
    held.push_back(open(io, port));
    held.back()->write(net::buffer(request));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("%ld %ld %ld\n", idle_kib, rss_kib(pid), peak_rss_kib(pid));
  return 0;
}

// COUNT connections each send all but the last MiB of a MIB-sized text frame and then stop,
// keeping their connections open: the server's memory before, while they hold, and 35 s and 70 s
// after they stopped. Senders the server has paused finish their part when it reads again.
int unfinished(unsigned short port, int pid, int count, std::size_t mib) {
  const long idle_kib = rss_kib(pid);
  const std::size_t length = mib * 1024 * 1024;
  std::string header = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift);
  header += std::string(4, '\0');
  const std::string payload(length - 1024 * 1024, 'a');
  std::vector<std::thread> senders;
  std::atomic<bool> end{false};
  for (int i = 0; i < count; ++i) {
    senders.emplace_back([&] {
      net::io_context io;
      auto ws = open(io, port);
      beast::error_code ec;
      net::write(ws->next_layer(), net::buffer(header), ec);
      if (!ec) net::write(ws->next_layer(), net::buffer(payload), ec);
      while (!end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long held_kib = rss_kib(pid);
  std::this_thread::sleep_until(start + std::chrono::seconds(35));
  const long at_35 = rss_kib(pid);
  std::this_thread::sleep_until(start + std::chrono::seconds(70));
  const long at_70 = rss_kib(pid);
  end = true;
  for (auto& t : senders) t.join();
  std::printf("%ld %ld %ld %ld\n", idle_kib, held_kib, at_35, at_70);
  return 0;
}

// COUNT connections send a MIB batch at once and each reads its reply in pieces, comparing it
// with the whole reply as the bridge's dispatch makes it: the server's memory before and at its
// peak, how many replies were whole and the same, the reply's size and the time taken.
int batches(unsigned short port, int pid, int count, std::size_t mib) {
  const std::string request = batch_request(mib);
  const std::string expected = jorv::ws::dispatch_request(request);
  const long idle_kib = rss_kib(pid);
  std::atomic<int> whole{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<net::io_context>> ios;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> connections;
  for (int i = 0; i < count; ++i) {
    ios.push_back(std::make_unique<net::io_context>());
    connections.push_back(open(*ios.back(), port));
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      auto& ws = *connections[i];
      ws.read_message_max(0);
      beast::error_code ec;
      ws.write(net::buffer(request), ec);
      if (ec) return;
      std::size_t at = 0;
      bool same = true;
      beast::flat_buffer buffer;
      do {
        buffer.clear();
        ws.read_some(buffer, 1 << 20, ec);
        if (ec) return;
        const std::size_t n = buffer.size();
        same = same && at + n <= expected.size() &&
               std::memcmp(expected.data() + at, buffer.data().data(), n) == 0;
        at += n;
      } while (!ws.is_message_done());
      if (same && at == expected.size() && ws.got_text()) ++whole;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%ld %ld %d %zu %.1f\n", idle_kib, peak_rss_kib(pid), whole.load(), expected.size(),
              seconds);
  return 0;
}

}  // namespace

// COUNT connections each send a one-font "copyFonts" at once and read its answer, then all close:
// the server's memory and threads before, at their peak and 60 s after the burst.
int burst(unsigned short port, int pid, int count, const std::string& folder,
          const std::string& src) {
  const long idle_kib = rss_kib(pid);
  net::io_context io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> connections;
  for (int i = 0; i < count; ++i) connections.push_back(open(io, port));
  std::atomic<bool> done{false};
  long peak_threads = 0;
  std::thread sampler([&] {
    while (!done) {
      peak_threads = std::max(peak_threads, status_kib("Threads:", pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int i = 0; i < count; ++i) {
    connections[i]->write(net::buffer(collection(folder + "/b" + std::to_string(i), src, 1)));
  }
  int failed = 0;
  for (auto& ws : connections) {
    beast::flat_buffer buffer;
    ws->read(buffer);
    if (beast::buffers_to_string(buffer.data()).find("\"success\":true") == std::string::npos) {
      ++failed;
    }
  }
  done = true;
  sampler.join();
  const long peak_kib = rss_kib(pid);
  for (auto& ws : connections) {
    beast::error_code ignored;
    ws->close(websocket::close_code::normal, ignored);
  }
  connections.clear();
  if (failed > 0) std::fprintf(stderr, "bridge_bench: %d copies failed\n", failed);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::printf("%ld %ld %ld %ld %ld\n", idle_kib, peak_kib, rss_kib(pid), peak_threads,
              status_kib("Threads:", pid));
  return failed > 0 ? 1 : 0;
}

// A raw connection that sends `bytes`; -1 when it cannot connect.
int raw_connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// 31 connections announce a 15 MiB message, send 64 KiB of it and then a byte every 10 s; 31 more
// do the same and then send nothing. Meanwhile a new panel connects every 2 s for SECONDS and asks
// one "getBounds": the first panel's time from connecting to its answer, the worst, and how many
// panels were answered (each is given 10 s).
int attack(unsigned short port, double seconds) {
  constexpr int kEach = 31;
  std::string opening =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  opening += {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  constexpr std::uint64_t kAnnounced = 15 << 20;
  for (int shift = 56; shift >= 0; shift -= 8) opening += static_cast<char>(kAnnounced >> shift);
  opening += std::string(4, '\0') + std::string(64 * 1024, 'p');
  std::vector<int> trickling, silent;
  for (auto* group : {&trickling, &silent}) {
    for (int i = 0; i < kEach; ++i) {
      const int fd = raw_connect(port);
      if (fd < 0 || !write_exactly(fd, opening.data(), opening.size())) {
        std::fprintf(stderr, "bridge_bench: an attacking connection failed\n");
        return 1;
      }
      group->push_back(fd);
    }
  }
  std::atomic<bool> end{false};
  std::thread trickle([&] {
    while (!end) {
      for (int fd : trickling) (void)::send(fd, "p", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 100 && !end; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> times;
  int answered = 0;
  const auto start = Clock::now();
  while (times.empty() || Clock::now() - start < std::chrono::duration<double>(seconds)) {
    const auto asked = Clock::now();
    auto answer = std::make_shared<std::promise<double>>();
    auto answered_in = answer->get_future();
    // A panel not answered in time is left to the bridge, which closes it when the run ends.
    std::thread([answer, port, asked] {
      try {
        net::io_context io;
        auto ws = open(io, port);
        ws->write(net::buffer(std::string_view(kRequest)));
        beast::flat_buffer buffer;
        ws->read(buffer);
        answer->set_value(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      } catch (const std::exception&) {
      }
    }).detach();
    double ms = 10'000;
    if (answered_in.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      ms = answered_in.get();
      ++answered;
    }
    times.push_back(ms);
    std::this_thread::sleep_until(asked + std::chrono::seconds(2));
  }
  end = true;
  trickle.join();
  for (int fd : trickling) ::close(fd);
  for (int fd : silent) ::close(fd);
  std::printf("%.2f %.2f %d/%zu\n", times.front(), *std::max_element(times.begin(), times.end()),
              answered, times.size());
  return 0;
}

int main(int argc, char** argv) {
  raise_fd_limit();
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "rt" && argc == 5) {
      return round_trips(static_cast<unsigned short>(std::atoi(argv[2])), std::atof(argv[3]),
                         std::atoi(argv[4]));
    }
    if (mode == "idle" && argc == 5) {
      return idle(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                  std::atoi(argv[4]));
    }
    if (mode == "tcp-echo" && argc == 3) {
      return tcp_echo(static_cast<unsigned short>(std::atoi(argv[2])));
    }
    if (mode == "ws-echo" && argc == 3) {
      return ws_echo(static_cast<unsigned short>(std::atoi(argv[2])));
    }
    if (mode == "tcp" && argc == 4) {
      return tcp_floor(static_cast<unsigned short>(std::atoi(argv[2])), std::atof(argv[3]));
    }
    if (mode == "copy" && argc == 6) {
      return copy(static_cast<unsigned short>(std::atoi(argv[2])), argv[3], argv[4], argv[5]);
    }
    if (mode == "flood" && argc == 6) {
      return flood(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                   std::atoi(argv[4]), static_cast<std::size_t>(std::atoi(argv[5])));
    }
    if (mode == "count" && argc == 4) {
      return count(static_cast<unsigned short>(std::atoi(argv[2])), std::atol(argv[3]));
    }
    if (mode == "batch" && argc == 5) {
      return batch(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                   static_cast<std::size_t>(std::atoi(argv[4])));
    }
    if (mode == "during" && argc == 6) {
      return during(static_cast<unsigned short>(std::atoi(argv[2])), argv[3], argv[4],
                    std::atoi(argv[5]));
    }
    if (mode == "unread" && argc == 6) {
      return unread(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                    std::atoi(argv[4]), static_cast<std::size_t>(std::atoi(argv[5])));
    }
    if (mode == "unfinished" && argc == 6) {
      return unfinished(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                        std::atoi(argv[4]), static_cast<std::size_t>(std::atoi(argv[5])));
    }
    if (mode == "burst" && argc == 7) {
      return burst(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                   std::atoi(argv[4]), argv[5], argv[6]);
    }
    if (mode == "attack" && argc == 4) {
      return attack(static_cast<unsigned short>(std::atoi(argv[2])), std::atof(argv[3]));
    }
    if (mode == "batches" && argc == 6) {
      return batches(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                     std::atoi(argv[4]), static_cast<std::size_t>(std::atoi(argv[5])));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: bridge_bench rt PORT SECONDS CONNECTIONS | idle PORT PID COUNT | tcp-echo PORT"
      " | tcp PORT SECONDS | ws-echo PORT"
      " | copy PORT SRC FOLDER NAME | flood PORT PID COUNT MIB | count PORT N"
      " | batch PORT PID MIB | during PORT FOLDER SRC ITEMS | unread PORT PID COUNT MIB"
      " | unfinished PORT PID COUNT MIB | batches PORT PID COUNT MIB"
      " | burst PORT PID COUNT FOLDER SRC | attack PORT SECONDS\n");
  return 2;
}
