#pragma once
// SipHash with 128-bit output, shared by the asset-index generator and the run-time lookup so that
// both always agree on every slot.

#include <cstdint>
#include <span>
#include <string_view>

namespace jorv::config::phf {

struct Hash128 {
  std::uint64_t h1 = 0;  // the first output word
  std::uint64_t h2 = 0;  // the second output word
  bool operator==(const Hash128&) const = default;
};

// SipHash-c-d with 128-bit output over `data`, keyed by (k0, k1). The lookup uses c = 1, d = 3; the
// round counts are parameters so that the implementation can be checked against the published 2-4
// reference vectors as well.
Hash128 siphash128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                   std::span<const std::uint8_t> data);

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash128(1, 3, k0, k1,
                    std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace jorv::config::phf
