// Collecting an image sequence whose every frame is sent as a sequence asset of its own, through
// the real bridge and a WebSocket client in this process, beside `cp -r` of the same frames
// followed by `sync -f` (the collection flushes its copies before it answers) in the same run.
//
//   collect_bench FRAMES [ROUNDS] [FOLDER]
// FOLDER (default: the system's temporary folder) holds the frames and the collection; the
// figures are medians over ROUNDS (default 3).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ws/ws.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace stdfs = std::filesystem;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: collect_bench FRAMES [ROUNDS] [FOLDER]\n");
    return 2;
  }
  const int frames = std::atoi(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const stdfs::path base = argc > 3 ? stdfs::path(argv[3]) : stdfs::temp_directory_path();
  std::string pattern = (base / "jorv-collect-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const stdfs::path root = pattern;
  const auto began = Clock::now();
  const auto phase = [&](const char* what) {
    if (std::getenv("COLLECT_BENCH_PHASES"))
      std::fprintf(stderr, "%8.3f s  %s\n", seconds_since(began), what);
  };

  // Frames of 4 KiB: the cost under test is finding and placing files, not moving bytes.
  const std::string bytes(4096, 'f');
  stdfs::create_directories(root / "src");
  nlohmann::json assets = nlohmann::json::array();
  for (int i = 1; i <= frames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "shot%06d.png", i);
    std::ofstream(root / "src" / name, std::ios::binary) << bytes;
    assets.push_back({{"externalPath", (root / "src" / name).string()},
                      {"internalPath", "seq"},
                      {"isSequence", true}});
  }

  phase("frames written");
  std::promise<jorv::ws::Bridge*> ready;
  auto started = ready.get_future();
  std::thread server([&ready] {
    jorv::ws::run_server(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0),
                         [&ready](jorv::ws::Bridge& bridge) { ready.set_value(&bridge); });
  });
  jorv::ws::Bridge* bridge = started.get();

  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), bridge->port()));
  ws.handshake("127.0.0.1", "/");
  ws.read_message_max(256 << 20);

  std::vector<double> ours, peer;
  std::size_t copied = 0, extra = 0;
  for (int round = 0; round < rounds; ++round) {
    // rm removes tens of thousands of files several times faster than the library does.
    (void)std::system(("rm -rf '" + (root / "out").string() + "'").c_str());
    const nlohmann::json request = {{"type", "copyAssets"},
                                    {"prefix", "ZOMEL"},
                                    {"data",
                                     {{"destFolderPath", (root / "out").string()},
                                      {"footageFolderPath", (root / "out" / "Footage").string()},
                                      {"assets", assets}}}};
    const std::string text = request.dump();
    phase("request built");
    auto start = Clock::now();
    ws.text(true);
    ws.write(net::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    ours.push_back(seconds_since(start));
    phase("collected");
    const auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    if (reply["success"] != true) {
      std::fprintf(stderr, "the collection failed\n");
      return 1;
    }
    copied = reply["copiedPaths"].size();
    extra = reply["extraCopiedPaths"].size();

    (void)std::system(("rm -rf '" + (root / "peer").string() + "'").c_str());
    const std::string cp = "cp -r '" + (root / "src").string() + "' '" + (root / "peer").string() +
                           "' && sync -f '" + root.string() + "'";
    start = Clock::now();
    if (std::system(cp.c_str()) != 0) return 1;
    peer.push_back(seconds_since(start));
    phase("copied by cp");
  }
  ws.close(websocket::close_code::normal);
  bridge->stop();
  server.join();
  phase("bridge stopped");
  (void)std::system(("rm -rf '" + root.string() + "'").c_str());
  phase("removed");

  const double o = median(ours), p = median(peer);
  std::printf("frames=%d copied=%zu extra=%zu ours=%.3fs cp+sync=%.3fs ratio=%.1f\n", frames,
              copied, extra, o, p, o / p);
  return 0;
}
