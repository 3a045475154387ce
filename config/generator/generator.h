#pragma once
// The asset-index generator: reads a web build output folder and produces the index's constant data
// as C++ source. A host tool of the build; the library form lets tests build indexes in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "config/assets.h"
#include "config/phf/perfect_hash.h"

namespace jorv::config::generator {

struct SourceFile {
  std::string key;  // "/" + path below the folder, "/" separators
  std::vector<std::uint8_t> bytes;
};

// Every regular file below `dist`, sorted by key.
std::expected<std::vector<SourceFile>, std::string> read_folder(const std::filesystem::path& dist);

// One Brotli stream at quality 11 with a 22-bit window.
std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> bytes);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string script_hash(std::span<const std::uint8_t> bytes);

// A perfect hash over `keys`: the hash key, ceil(N / 5) displacement pairs, and for every slot the
// number of the key placed there.
struct PerfectHash {
  std::uint64_t hash_key = 0;
  std::vector<phf::Displacement> pairs;
  std::vector<std::uint32_t> slot_to_key;
};
// Tries hash keys derived from `seed` until every key gets its own slot. Fails on duplicate keys.
std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string>& keys,
                                                           std::uint64_t seed = 0);

// An index built in memory that owns its data; `view` points into it (do not copy or move the
// storage after building: the object is returned through a unique_ptr for that reason).
struct BuiltIndex {
  std::vector<std::string> keys;                    // by slot
  std::vector<std::vector<std::uint8_t>> contents;  // by slot, compressed
  std::vector<std::string> script_hash_texts;
  std::vector<AssetEntry> asset_entries;
  std::vector<PolicyHash> script_hashes;
  std::vector<PageHashes> page_entries;
  std::vector<std::string> page_keys;
  PerfectHash asset_hash;
  PerfectHash page_hash;
  EmbeddedAssetIndex view;
};
std::expected<std::unique_ptr<BuiltIndex>, std::string> build_index(std::vector<SourceFile> files,
                                                                    std::uint64_t seed = 0);

// C++ source defining `const jorv::config::EmbeddedAssetIndex& <function_name>()` in namespace
// jorv::config, holding the index's members as constant data.
std::string emit_source(const BuiltIndex& index, const std::string& function_name);

}  // namespace jorv::config::generator
