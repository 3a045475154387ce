// The bridge alone in a process of its own, on a port given for the benchmark, so that the load
// client and the memory figures see only the bridge.
//
//   bridge_bench_server PORT          serve
//   bridge_bench_server --dispatch N  answer one "getBounds" request N times and leave; run under
//                                     callgrind, the difference between two counts gives the
//                                     instructions one request costs, whatever the machine's load

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ws/ws.h"

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--dispatch") {
    const std::string_view request =
        R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[0,0],[1920,1080],[640,360]],"requestId":12345}})";
    std::size_t bytes = 0;
    for (long i = std::atol(argv[2]); i > 0; --i)
      bytes += jorv::ws::dispatch_request(request).size();
    std::printf("%zu\n", bytes);
    return 0;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : jorv::ws::kPort);
  jorv::ws::run_server(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
  return 1;
}
