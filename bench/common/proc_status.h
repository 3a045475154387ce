#pragma once
// The calling process's own memory figures, as the kernel reports them.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace jorv::bench {

// A line of /proc/self/status such as "VmHWM:" in KiB; -1 when it is not there.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

}  // namespace jorv::bench
