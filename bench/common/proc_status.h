#pragma once
// A process's memory figures, as the kernel reports them.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace jorv::bench {

// A line of /proc/<pid>/status such as "VmHWM:" in KiB, of the calling process when no `pid` is
// given; -1 when it is not there.
inline long status_kib(const char* key, int pid = 0) {
  std::ifstream in("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

}  // namespace jorv::bench
