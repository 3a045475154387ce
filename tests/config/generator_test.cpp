/*
 * Checks the asset index generator from both ends. The first tests read the index generated at
 * build time and compare it with the fixture folder, which is read again from disk at run time.
 * The later ones call the generator directly with made-up keys and files, which allows refusals,
 * large key sets and damaged streams to be tried. Lookups go through `phf::slot_for` and
 * `findAsset`, so builder and reader must agree on the hash. Script hashes are computed a second
 * time with OpenSSL, so that a mistake in the generator is not repeated in the expectation.
 */
#include "config/generator/generator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "config/assets.h"

namespace jorv::config {
// Generated at build time from tests/config/fixture-dist by jorv-asset-index-gen.
const EmbeddedAssetIndex& fixture_asset_index();

namespace {
namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SHA-256 and Base64 through OpenSSL, independent of the generator's libsodium.
std::string openssl_hash_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // The 32 bytes of a SHA-256 digest become 44 Base64 characters, and `EVP_EncodeBlock` adds a
  // terminating zero: 45 bytes in all. The length it returns leaves out the zero.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The window size that a Brotli stream header declares (RFC 7932, section 9.1).
int declared_window_bits(std::span<const std::uint8_t> stream) {
  // Fields are read from the lowest bit of each byte upwards, and `bit` carries the position from
  // one read to the next, so the order of the reads below matters.
  std::size_t bit = 0;
  auto read = [&](int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++bit) v |= ((stream[bit / 8] >> (bit % 8)) & 1) << i;
    return v;
  };
  // For a window of 22 the first bit is 1 and the next three read 5, giving 17 + 5. The second
  // group of three bits is read only when the first is zero.
  if (read(1) == 0) return 16;
  if (int n = read(3); n != 0) return 17 + n;
  if (int m = read(3); m != 0) return 8 + m;
  return 17;
}

// Keys have the form the index uses: a leading slash, then the path relative to the fixture folder
// with forward slashes, as in "/assets/a.js".
std::map<std::string, std::vector<std::uint8_t>> fixture_files() {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(JORV_FIXTURE_DIST)) {
    if (e.is_regular_file()) {
      files["/" + e.path().lexically_relative(JORV_FIXTURE_DIST).generic_string()] =
          read_file(e.path());
    }
  }
  return files;
}

TEST(GeneratedIndex, EveryFileRoundTripsUnderItsOwnKey) {
  const EmbeddedAssetIndex& index = fixture_asset_index();
  const auto files = fixture_files();
  ASSERT_EQ(index.assets.entries.size(), files.size());
  // One displacement pair serves up to five keys, rounded up: 6 files need (6 + 4) / 5 = 2 pairs.
  EXPECT_EQ(index.assets.pairs.size(), (files.size() + 4) / 5);
  for (const auto& [key, bytes] : files) {
    auto slot = phf::slot_for(index.assets.hash_key, index.assets.pairs,
                              static_cast<std::uint32_t>(index.assets.entries.size()), key);
    ASSERT_TRUE(slot) << key;
    // `slot_for` also yields a slot for keys that are not in the map, so the key stored there has
    // to be compared too.
    EXPECT_EQ(index.assets.entries[*slot].key, key);
    auto found = findAsset(index, key);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(*found, bytes) << key;
    EXPECT_EQ(declared_window_bits(index.assets.entries[*slot].contents), 22) << key;
  }
}

TEST(GeneratedIndex, ScriptHashesAreThoseOfTheScriptsOnly) {
  const EmbeddedAssetIndex& index = fixture_asset_index();
  // A multiset, because two scripts with equal contents have equal hashes and a plain set would
  // hide a missing or repeated one.
  std::multiset<std::string> expected;
  for (const auto& [key, bytes] : fixture_files()) {
    if (key.ends_with(".js")) expected.insert(openssl_hash_source(bytes));
  }
  std::multiset<std::string> actual;
  for (const PolicyHash& h : index.script_hashes) {
    EXPECT_EQ(h.kind, PolicyHashKind::script);
    // The opening quote and "sha256-" take 8 characters, the Base64 digest 44 and the closing
    // quote 1, 53 together.
    EXPECT_EQ(h.text.size(), 53u);
    actual.insert(std::string(h.text));
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(expected.size(), 4u);  // the empty script has its hash too
}

TEST(GeneratedIndex, PageMapHoldsTheOnePageWithNoHashesOfItsOwn) {
  const EmbeddedAssetIndex& index = fixture_asset_index();
  ASSERT_EQ(index.page_hashes.entries.size(), 1u);
  ASSERT_EQ(index.page_hashes.pairs.size(), 1u);
  EXPECT_EQ(index.page_hashes.pairs[0].d1, 0u);
  EXPECT_EQ(index.page_hashes.pairs[0].d2, 0u);
  EXPECT_EQ(index.page_hashes.entries[0].key, "/index.html");
  EXPECT_TRUE(index.page_hashes.entries[0].hashes.empty());
  // The page adds no hashes of its own, so what applies to it is as many hashes as there are
  // scripts.
  EXPECT_EQ(policyHashesFor(index, "/index.html").size(), index.script_hashes.size());
  EXPECT_EQ(listAssets(index).size(), index.assets.entries.size());
}

TEST(GeneratedIndex, AbsentKeysMissAlthoughTheirSlotHoldsAnotherKey) {
  const EmbeddedAssetIndex& index = fixture_asset_index();
  // Near misses of real keys: other case, no leading slash, a trailing space, a folder. The hash
  // gives each a slot, so only a comparison of the whole key can turn them away.
  for (std::string key : {"/nope.js", "/INDEX.HTML", "index.html", "/index.html ", "/assets/",
                          "/assets/index-ab_c1-2d.js", ""}) {
    auto slot = phf::slot_for(index.assets.hash_key, index.assets.pairs,
                              static_cast<std::uint32_t>(index.assets.entries.size()), key);
    ASSERT_TRUE(slot);
    EXPECT_NE(index.assets.entries[*slot].key, key);
    EXPECT_FALSE(findAsset(index, key)) << key;
  }
}

TEST(PerfectHash, PlacesManyKeysEachInItsOwnSlot) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1700; ++i) keys.push_back("/assets/icon-" + std::to_string(i * 7) + ".js");
  auto built = generator::build_perfect_hash(keys, 99);
  ASSERT_TRUE(built) << built.error();
  // 1700 keys at five to a pair make 340 pairs.
  EXPECT_EQ(built->pairs.size(), 340u);
  // As many distinct key numbers as keys means that none was placed twice or left out. The loop
  // then checks that hashing the key of a slot leads back to that slot.
  std::set<std::uint32_t> used(built->slot_to_key.begin(), built->slot_to_key.end());
  EXPECT_EQ(used.size(), keys.size());
  for (std::uint32_t slot = 0; slot < keys.size(); ++slot) {
    const std::string& key = keys[built->slot_to_key[slot]];
    EXPECT_EQ(phf::slot_for(built->hash_key, built->pairs, keys.size(), key), slot);
  }
}

TEST(PerfectHash, RefusesDuplicatesAndEmptyMapsMissEverything) {
  // Equal keys hash to the same slot whatever the displacements are, so no placement can separate
  // them and the build has to fail.
  EXPECT_FALSE(generator::build_perfect_hash({"/a", "/b", "/a"}));
  // No keys is a valid input, unlike duplicates: the build succeeds, and a lookup in zero slots
  // yields none.
  auto empty = generator::build_perfect_hash({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pairs.empty());
  EXPECT_FALSE(phf::slot_for(empty->hash_key, empty->pairs, 0, "/a"));
}

TEST(BuildIndex, NeedsThePageAndAReadableFolder) {
  std::vector<generator::SourceFile> files{{"/assets/a.js", {'x'}}};
  auto built = generator::build_index(files);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "the folder holds no index.html");
  EXPECT_FALSE(generator::read_folder("/nonexistent/jorv-dist"));
}

TEST(BuildIndex, DamagedTruncatedOrOverlongStreamsAreMisses) {
  std::vector<generator::SourceFile> files{
      {"/index.html", {'<', 'p', '>'}},
      {"/assets/a.js", std::vector<std::uint8_t>(5000, 'a')},
      {"/assets/b.js", std::vector<std::uint8_t>(5000, 'b')},
      {"/assets/c.js", std::vector<std::uint8_t>(5000, 'c')},
  };
  auto built = generator::build_index(files);
  ASSERT_TRUE(built) << built.error();
  generator::BuiltIndex& index = **built;
  // The position of a key in `keys` is also its position in `contents` and `asset_entries`. An
  // absent key would give an index past the end, so pass only keys from `files`.
  auto slot_of = [&](std::string_view key) {
    return std::find(index.keys.begin(), index.keys.end(), key) - index.keys.begin();
  };
  // Found before the damage, so that the miss below can be put down to the damage.
  ASSERT_TRUE(findAsset(index.view, "/assets/a.js"));

  index.contents[slot_of("/assets/a.js")].assign(8, 0xff);
  // The entry is a view with its own length; without setting it again it would still describe the
  // old bytes.
  index.asset_entries[slot_of("/assets/a.js")].contents = index.contents[slot_of("/assets/a.js")];
  auto& b = index.asset_entries[slot_of("/assets/b.js")];
  // Cuts the last byte off the view alone; the stored bytes stay whole.
  b.contents = b.contents.first(b.contents.size() - 1);
  auto& c_bytes = index.contents[slot_of("/assets/c.js")];
  // Appending may move the bytes, so the view is taken afterwards. The stream itself is intact,
  // but a byte is left over behind it.
  c_bytes.push_back(0);
  index.asset_entries[slot_of("/assets/c.js")].contents = c_bytes;

  EXPECT_FALSE(findAsset(index.view, "/assets/a.js"));
  EXPECT_FALSE(findAsset(index.view, "/assets/b.js"));
  EXPECT_FALSE(findAsset(index.view, "/assets/c.js"));
  EXPECT_TRUE(findAsset(index.view, "/index.html"));
}

TEST(ScriptHash, MatchesIndependentComputation) {
  std::mt19937 rng(3);
  // Sizes around the 64-byte blocks of SHA-256: nothing, one byte, the longest input whose padding
  // still fits in one block (55), a full block, and 64 blocks plus one byte. The fixed seed keeps
  // the contents the same on every run.
  for (std::size_t size : {0u, 1u, 55u, 64u, 4097u}) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(generator::script_hash(bytes), openssl_hash_source(bytes));
  }
}

}  // namespace
}  // namespace jorv::config
