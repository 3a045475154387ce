#pragma once
// Hash-and-displace (CHD) perfect hashing over SipHash-1-3-128. The generator places every key with
// `slot_for`, and the run-time lookup finds it with the same function, so a key is found exactly
// where it was put.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace jorv::config::phf {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The three 32-bit parts that a key's SipHash gives: the bucket selector and two slot hashes.
struct KeyHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

// SipHash-1-3-128 of the key's bytes alone, first key half 0 and second half `hash_key`.
KeyHashes key_hashes(std::uint64_t hash_key, std::string_view key);

// The slot of hashes `h` under displacement pair (d1, d2) among `entries` slots (entries > 0).
inline std::uint32_t displaced_slot(const KeyHashes& h, Displacement d, std::uint32_t entries) {
  return static_cast<std::uint32_t>(d.d2 + h.f1 * d.d1 + h.f2) % entries;
}

// The one slot where `key` may stand, or nothing when the map has no displacement pairs or no
// entries. The caller still compares the key stored in that slot: a hash never decides alone.
std::optional<std::uint32_t> slot_for(std::uint64_t hash_key, std::span<const Displacement> pairs,
                                      std::uint32_t entries, std::string_view key);

// A perfect hash map whose entries are constant data. `E` has a member `key` (std::string_view).
template <class E>
struct PerfectHashMap {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> pairs;
  std::span<const E> entries;
};

template <class E>
const E* lookup(const PerfectHashMap<E>& map, std::string_view key) {
  auto slot =
      slot_for(map.hash_key, map.pairs, static_cast<std::uint32_t>(map.entries.size()), key);
  if (!slot) return nullptr;
  const E& entry = map.entries[*slot];
  return entry.key == key ? &entry : nullptr;
}

}  // namespace jorv::config::phf
