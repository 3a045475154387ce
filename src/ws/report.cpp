#include "ws/report.h"

#include <cstdio>

#include "support/fs/fs.h"

namespace jorv::ws {

std::string system_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return fs::error_text(ec.value());
  return ec.message();
}

void report(std::string_view message) {
  const std::string line = "jorv::ws: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace jorv::ws
