// The bridge alone in a process of its own, on a port given for the benchmark, so that the load
// client and the memory figures see only the bridge.

#include <sys/resource.h>

#include <cstdlib>

#include "ws/ws.h"

int main(int argc, char** argv) {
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
