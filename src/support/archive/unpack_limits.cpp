/*
 * Judges from declared figures alone whether unpacking an archive would take too much memory or
 * disk, and words the refusals. The memory check reads the start of each unencrypted LZMA entry's
 * data and has liblzma reckon the decoder's need from it; the disk check totals the directory's
 * declared sizes in whole blocks and compares them with the free space. Both return at the first
 * failure, write nothing and share no state.
 */
#include "support/archive/unpack_limits.h"

#include <lzma.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "support/fs/fs.h"

namespace jorv::archive {
namespace {

constexpr std::uint16_t kMethodLzma = 14;
constexpr std::uint16_t kFlagEncrypted = 1;

// "256 MiB", "4.0 GiB", "10 bytes": whole numbers of a unit without a fraction.
std::string size_text(std::uint64_t bytes) {
  // Largest unit first, since the loop settles on the first one that fits. One byte under 1 GiB
  // therefore falls to MiB and prints as "1024.0 MiB".
  static constexpr std::pair<std::uint64_t, const char*> kUnits[] = {
      {1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  char text[48];
  for (const auto& [unit, name] : kUnits) {
    if (bytes < unit) continue;
    if (bytes % unit == 0) {
      std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes / unit),
                    name);
    } else {
      std::snprintf(text, sizeof text, "%.1f %s",
                    static_cast<double>(bytes) / static_cast<double>(unit), name);
    }
    return text;
  }
  std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

// Clamps at the maximum instead of wrapping, so a huge total can't come out small and pass a
// limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The memory liblzma's decoder takes for the LZMA data whose entry starts with `head`: a 4-byte
// version and length header, then the 5 property bytes (lc/lp/pb and the dictionary size). None
// when the header is not one the decoder would take.
std::optional<std::uint64_t> lzma_memory(const std::array<std::byte, 9>& head) {
  // Bytes 2 and 3 hold the length of the properties, low byte first, so only a length of exactly 5
  // passes.
  if (std::to_integer<unsigned>(head[2]) != 5 || std::to_integer<unsigned>(head[3]) != 0) {
    return std::nullopt;
  }
  // The second element ends the chain; liblzma walks the array until it meets LZMA_VLI_UNKNOWN.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const std::uint8_t*>(&head[4]),
                             5) != LZMA_OK) {
    return std::nullopt;
  }
  const std::uint64_t needed = lzma_raw_decoder_memusage(filters);
  // With a null allocator liblzma allocates the options with malloc, and the caller has to free
  // them.
  std::free(filters[0].options);
  // UINT64_MAX is liblzma's error value, not a size; passed on, it would be reported as an absurd
  // memory demand.
  if (needed == UINT64_MAX) return std::nullopt;
  return needed;
}

}  // namespace

std::string too_much_memory(std::string_view name, std::string_view method, std::uint64_t needed) {
  return "Damaged ZIP archive: " + std::string(name) + " asks for " + size_text(needed) +
         " of memory to unpack its " + std::string(method) + " data (at most " +
         size_text(kDecoderMemoryLimit) + ")";
}

std::expected<void, std::string> check_decoder_memory(
    int fd, std::uint64_t size, const std::vector<DirectoryEntry>& directory) {
  for (const auto& e : directory) {
    if (e.method != kMethodLzma || (e.flags & kFlagEncrypted) != 0) continue;
    auto at = data_offset(fd, size, e);
    if (!at) return std::unexpected(at.error());
    std::array<std::byte, 9> head{};
    if (e.compressed < head.size()) continue;
    if (auto read = read_exactly(fd, *at, head); !read) return std::unexpected(read.error());
    const auto needed = lzma_memory(head);
    if (needed && *needed > kDecoderMemoryLimit) {
      return std::unexpected(too_much_memory(e.name, "LZMA", *needed));
    }
  }
  return {};
}

std::expected<void, std::string> check_free_space(int dirfd,
                                                  const std::vector<DirectoryEntry>& directory) {
  const auto space = fs::free_space(dirfd);
  if (!space) return std::unexpected(space.error());
  if (!*space) return {};
  const std::uint64_t block = (*space)->block;
  std::uint64_t needed = 0;
  for (const auto& e : directory) {
    if (e.name.ends_with('/')) continue;
    // Rounds up without adding to the size first, which could overflow: 5000 bytes in 4096-byte
    // blocks give 1 + 1 = 2 blocks, counted as 8192 bytes.
    const std::uint64_t blocks = e.uncompressed / block + (e.uncompressed % block != 0 ? 1 : 0);
    needed = saturating_add(needed, blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block);
  }
  const std::uint64_t free_bytes = (*space)->bytes;
  if (needed > free_bytes) {
    return std::unexpected("No space left on device: the ZIP archive's files need " +
                           size_text(needed) + ", " + size_text(free_bytes) + " is free");
  }
  return {};
}

}  // namespace jorv::archive
