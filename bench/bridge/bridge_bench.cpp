// Load client for the panel bridge: round trips of small "getBounds" requests over 1 and 8
// connections (each sender waits for its reply), and the server's resident memory with 1,000 idle
// connections. It drives our bridge and a peer echo server alike, so both are measured by the
// same client in one run.
//
//   bridge_bench rt PORT SECONDS CONNECTIONS   -> "rt/s p50_us p99_us"
//   bridge_bench idle PORT PID COUNT           -> "idle_kib loaded_kib"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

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

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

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
  std::sort(all.begin(), all.end());
  const auto pct = [&all](double p) {
    return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))] / 1000.0;
  };
  std::printf("%.0f %.1f %.1f\n", all.size() / elapsed, pct(0.50), pct(0.99));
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

}  // namespace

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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bridge_bench rt PORT SECONDS CONNECTIONS | idle PORT PID COUNT\n");
  return 2;
}
