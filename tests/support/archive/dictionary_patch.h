#pragma once
// Rewrites the dictionary size that an LZMA or XZ entry of a ZIP archive declares, so that tests
// and benchmarks can hand the unpacker an archive asking for more memory than its encoder used.
// `data` is where the entry's compressed data starts in `zip`.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace jorv::testing {

inline void set_le32(std::string& z, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>(v >> (8 * i));
}

// LZMA data in ZIP starts with a 4-byte header and the properties: lc/lp/pb, then the dictionary
// size.
inline void declare_lzma_dictionary(std::string& zip, std::size_t data, std::uint32_t size) {
  set_le32(zip, data + 5, size);
}

// XZ data: the stream header, then the first (with one thread, the only) block's header with the
// LZMA2 filter, whose one property byte codes the dictionary size (40: 4 GiB); the header ends in
// its own CRC32.
inline void declare_xz_dictionary(std::string& zip, std::size_t data, unsigned code) {
  const std::size_t block = data + 12;
  const std::size_t length = (static_cast<unsigned char>(zip[block]) + 1) * 4;
  const unsigned flags = static_cast<unsigned char>(zip[block + 1]);
  std::size_t at = block + 2;
  auto varint = [&] {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned byte = static_cast<unsigned char>(zip[at++]);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
  };
  if ((flags & 0x40) != 0) varint();
  if ((flags & 0x80) != 0) varint();
  for (unsigned filter = 0; filter <= (flags & 3); ++filter) {
    const auto id = varint();
    const auto properties = varint();
    if (id == 0x21) zip[at] = static_cast<char>(code);
    at += properties;
  }
  set_le32(zip, block + length - 4,
           static_cast<std::uint32_t>(
               crc32(0, reinterpret_cast<const Bytef*>(zip.data() + block), length - 4)));
}

}  // namespace jorv::testing
