#include "config/phf/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace jorv::config::phf {
namespace {

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f, little-endian halves
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::array<std::uint8_t, 16> bytes_of(const Hash128& h) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(h.h1 >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.h2 >> (8 * i));
  }
  return out;
}

// The reference implementation's 128-bit vectors: key 00..0f, message 00..len-1. Lengths cover the
// empty message, a partial block, whole blocks and the longest vector.
TEST(SipHash128, MatchesReferenceVectors) {
  struct Case {
    std::size_t length;
    std::array<std::uint8_t, 16> tag;
  };
  const Case cases[] = {
      {0,
       {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02,
        0x93}},
      {1,
       {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc,
        0x45}},
      {7,
       {0xa1, 0xf1, 0xeb, 0xbe, 0xd8, 0xdb, 0xc1, 0x53, 0xc0, 0xb8, 0x4a, 0xa6, 0x1f, 0xf0, 0x82,
        0x39}},
      {8,
       {0x3b, 0x62, 0xa9, 0xba, 0x62, 0x58, 0xf5, 0x61, 0x0f, 0x83, 0xe2, 0x64, 0xf3, 0x14, 0x97,
        0xb4}},
      {15,
       {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3,
        0xd9}},
      {16,
       {0x6e, 0xe2, 0xa4, 0xca, 0x67, 0xb0, 0x54, 0xbb, 0xfd, 0x33, 0x15, 0xbf, 0x85, 0x23, 0x05,
        0x77}},
      {63,
       {0x51, 0x50, 0xd1, 0x77, 0x2f, 0x50, 0x83, 0x4a, 0x50, 0x3e, 0x06, 0x9a, 0x97, 0x3f, 0xbd,
        0x7c}},
  };
  std::vector<std::uint8_t> message(64);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : cases) {
    const Hash128 h = siphash128(2, 4, kK0, kK1, std::span(message).first(c.length));
    EXPECT_EQ(bytes_of(h), c.tag) << "length " << c.length;
  }
}

// The lookup's variant has one compression and three finalisation rounds; it must not silently
// fall back to 2-4, and both key halves and every byte must count.
TEST(SipHash13_128, DiffersByRoundsKeyAndInput) {
  const std::string_view key = "/assets/index.js";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  const Hash128 h13 = siphash13_128(0, 42, key);
  EXPECT_EQ(h13, siphash128(1, 3, 0, 42, bytes));
  EXPECT_NE(h13, siphash128(2, 4, 0, 42, bytes));
  EXPECT_NE(h13, siphash13_128(0, 43, key));
  EXPECT_NE(h13, siphash13_128(1, 42, key));
  EXPECT_NE(h13, siphash13_128(0, 42, "/assets/index.jS"));
  EXPECT_NE(h13.h1, h13.h2);
}

}  // namespace
}  // namespace jorv::config::phf
