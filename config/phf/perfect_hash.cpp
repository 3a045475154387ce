/*
 * Computes the one slot a key may occupy: key_hashes cuts a SipHash into three numbers, the first
 * picks a displacement pair, and the others are combined with that pair.
 */
#include "config/phf/perfect_hash.h"

#include "config/phf/siphash.h"

namespace jorv::config::phf {

KeyHashes key_hashes(std::uint64_t hash_key, std::string_view key) {
  const Hash128 h = siphash13_128(0, hash_key, key);
  return KeyHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

std::optional<std::uint32_t> slot_for(std::uint64_t hash_key, std::span<const Displacement> pairs,
                                      std::uint32_t entries, std::string_view key) {
  // Both counts are divisors of a remainder below, so zero must leave here.
  if (pairs.empty() || entries == 0) return std::nullopt;
  const KeyHashes h = key_hashes(hash_key, key);
  const Displacement d = pairs[h.g % pairs.size()];
  return displaced_slot(h, d, entries);
}

}  // namespace jorv::config::phf
