#pragma once
// A hash of a text that names on disk can carry: the same from run to run and from build to build,
// which std::hash need not be.
//
// Thread safety: a pure function; callable from any thread.

#include <cstdint>
#include <string_view>

namespace jorv::fs {

// FNV-1a, 64 bits.
constexpr std::uint64_t stable_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace jorv::fs
