#include "config/generator/generator.h"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>

namespace jorv::config::generator {
namespace fs = std::filesystem;

namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Places every bucket, largest first, at the first displacement pair that sends all of its keys to
// free slots. Returns nothing when some bucket finds no pair, so that the caller tries another key.
std::optional<PerfectHash> try_hash_key(const std::vector<std::string>& keys,
                                        std::uint64_t hash_key) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  const std::uint32_t p = (n + 4) / 5;
  std::vector<phf::KeyHashes> hashes;
  hashes.reserve(n);
  for (const auto& key : keys) hashes.push_back(phf::key_hashes(hash_key, key));

  std::vector<std::vector<std::uint32_t>> buckets(p);
  for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % p].push_back(i);
  std::vector<std::uint32_t> order(p);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  PerfectHash out;
  out.hash_key = hash_key;
  out.pairs.assign(p, phf::Displacement{});
  constexpr std::uint32_t kFree = UINT32_MAX;
  out.slot_to_key.assign(n, kFree);
  // Slots claimed by the pair under trial carry the trial's generation, so a failed trial needs no
  // clean-up.
  std::vector<std::uint64_t> trial(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> claimed;

  for (std::uint32_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        claimed.clear();
        bool ok = true;
        for (std::uint32_t k : bucket) {
          const std::uint32_t slot = phf::displaced_slot(hashes[k], {d1, d2}, n);
          if (out.slot_to_key[slot] != kFree || trial[slot] == generation) {
            ok = false;
            break;
          }
          trial[slot] = generation;
          claimed.push_back(slot);
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < bucket.size(); ++j) out.slot_to_key[claimed[j]] = bucket[j];
        out.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return out;
}

std::string cpp_string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Octal escapes stop after three digits, so the next character cannot join them.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::expected<std::vector<SourceFile>, std::string> read_folder(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return std::unexpected(dist.string() + " is not a folder");
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(dist, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return std::unexpected(dist.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(dist.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) {
      return std::unexpected(it->path().string() + ": " + std::strerror(errno) + " (os error " +
                             std::to_string(errno) + ")");
    }
    SourceFile file;
    file.key = "/" + it->path().lexically_relative(dist).generic_string();
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(it->path().string() + ": read failed");
    files.push_back(std::move(file));
  }
  if (ec) return std::unexpected(dist.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> bytes) {
  // The streaming encoder keeps the 22-bit window for every input; the one-shot call would write
  // small, empty or incompressible files with a window of its own choosing.
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!encoder) return {};
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, 11);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024);
  const std::uint8_t* next_in = bytes.data();
  std::size_t avail_in = bytes.size();
  std::size_t produced = 0;
  while (!BrotliEncoderIsFinished(encoder.get())) {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::uint8_t* next_out = out.data() + produced;
    std::size_t avail_out = out.size() - produced;
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in,
                                     &avail_out, &next_out, nullptr)) {
      return {};
    }
    produced = out.size() - avail_out;
  }
  out.resize(produced);
  return out;
}

std::string script_hash(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string>& keys,
                                                           std::uint64_t seed) {
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) {
    return std::unexpected("duplicate keys");
  }
  if (keys.empty()) return PerfectHash{};
  std::uint64_t state = seed;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (auto built = try_hash_key(keys, splitmix64(state))) return std::move(*built);
  }
  return std::unexpected("no perfect hash found for " + std::to_string(keys.size()) + " keys");
}

std::expected<std::unique_ptr<BuiltIndex>, std::string> build_index(std::vector<SourceFile> files,
                                                                    std::uint64_t seed) {
  const bool has_page =
      std::any_of(files.begin(), files.end(), [](const auto& f) { return f.key == "/index.html"; });
  if (!has_page) return std::unexpected("the folder holds no index.html");

  auto index = std::make_unique<BuiltIndex>();
  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  auto asset_hash = build_perfect_hash(keys, seed);
  if (!asset_hash) return std::unexpected(asset_hash.error());
  index->asset_hash = std::move(*asset_hash);

  for (std::uint32_t key_number : index->asset_hash.slot_to_key) {
    const SourceFile& file = files[key_number];
    index->keys.push_back(file.key);
    auto compressed = brotli_compress(file.bytes);
    if (compressed.empty()) return std::unexpected(file.key + ": compression failed");
    index->contents.push_back(std::move(compressed));
  }
  for (const auto& f : files) {
    if (f.key.ends_with(".js")) index->script_hash_texts.push_back(script_hash(f.bytes));
    if (f.key.ends_with(".html")) index->page_keys.push_back(f.key);
  }
  // Pages get no hashes of their own: none of them holds an inline script or style.
  auto page_hash = build_perfect_hash(index->page_keys, seed);
  if (!page_hash) return std::unexpected(page_hash.error());
  index->page_hash = std::move(*page_hash);
  std::vector<std::string> pages_by_slot;
  for (std::uint32_t k : index->page_hash.slot_to_key) pages_by_slot.push_back(index->page_keys[k]);
  index->page_keys = std::move(pages_by_slot);

  for (std::size_t i = 0; i < index->keys.size(); ++i) {
    index->asset_entries.push_back(AssetEntry{index->keys[i], index->contents[i]});
  }
  for (const auto& text : index->script_hash_texts) {
    index->script_hashes.push_back(PolicyHash{PolicyHashKind::script, text});
  }
  for (const auto& key : index->page_keys) index->page_entries.push_back(PageHashes{key, {}});
  index->view.assets = {index->asset_hash.hash_key, index->asset_hash.pairs, index->asset_entries};
  index->view.script_hashes = index->script_hashes;
  index->view.page_hashes = {index->page_hash.hash_key, index->page_hash.pairs,
                             index->page_entries};
  return index;
}

std::string emit_source(const BuiltIndex& index, const std::string& function_name) {
  std::string out;
  out.reserve(64 * 1024 + index.contents.size() * 64);
  out +=
      "// Generated by jorv-asset-index-gen from the web interface's build output. Do not edit.\n"
      "#include <cstdint>\n\n#include \"config/assets.h\"\n\n"
      "namespace jorv::config {\nnamespace {\n\n";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < index.contents.size(); ++i) {
    out += "constexpr std::uint8_t kAsset" + std::to_string(i) + "[] = {";
    std::size_t column = 0;
    for (std::uint8_t byte : index.contents[i]) {
      if (column++ % 24 == 0) out += "\n";
      out += "0x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      out += ',';
    }
    out += "\n};\n";
  }
  out += "\nconstexpr AssetEntry kAssets[] = {\n";
  for (std::size_t i = 0; i < index.keys.size(); ++i) {
    out += "    {" + cpp_string_literal(index.keys[i]) + ", kAsset" + std::to_string(i) + "},\n";
  }
  out += "};\n\n";
  auto emit_pairs = [&](const char* name, const std::vector<phf::Displacement>& pairs) {
    out += std::string("constexpr phf::Displacement ") + name + "[] = {\n";
    for (const auto& d : pairs) {
      out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
    }
    out += "};\n\n";
  };
  emit_pairs("kAssetPairs", index.asset_hash.pairs);
  emit_pairs("kPagePairs", index.page_hash.pairs);
  std::string script_hashes = "std::span<const PolicyHash>{}";
  if (!index.script_hash_texts.empty()) {
    out += "constexpr PolicyHash kScriptHashes[] = {\n";
    for (const auto& text : index.script_hash_texts) {
      out += "    {PolicyHashKind::script, " + cpp_string_literal(text) + "},\n";
    }
    out += "};\n\n";
    script_hashes = "kScriptHashes";
  }
  out += "constexpr PageHashes kPages[] = {\n";
  for (const auto& key : index.page_keys) out += "    {" + cpp_string_literal(key) + ", {}},\n";
  out += "};\n\n";
  out += "constexpr EmbeddedAssetIndex kIndex{\n    {" + std::to_string(index.asset_hash.hash_key) +
         "ull, kAssetPairs, kAssets},\n    " + script_hashes + ",\n    {" +
         std::to_string(index.page_hash.hash_key) + "ull, kPagePairs, kPages},\n};\n\n";
  out += "}  // namespace\n\nconst EmbeddedAssetIndex& " + function_name +
         "() { return kIndex; }\n\n}  // namespace jorv::config\n";
  return out;
}

}  // namespace jorv::config::generator
