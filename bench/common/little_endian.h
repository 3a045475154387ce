#pragma once
// Little-endian fields for the archives that the benchmarks write themselves.

#include <cstdint>
#include <string>

namespace jorv::bench {

inline void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}

inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

}  // namespace jorv::bench
