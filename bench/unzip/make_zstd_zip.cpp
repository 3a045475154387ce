// Writes a ZIP archive whose files are all Zstandard-compressed (method 93), which neither zip
// nor 7zz makes:
//   make_zstd_zip FOLDER ARCHIVE [LEVEL]
// Names are relative to FOLDER, in sorted order; the archive stays below 4 GiB (no ZIP64).
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "little_endian.h"

using jorv::bench::put16;
using jorv::bench::put32;

// Writes a local header and the packed data for each file while collecting the central directory
// in memory, which goes out after the last file together with the end record.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER ARCHIVE [LEVEL]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const int level = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<std::filesystem::path> files;
  // Folders get no entries of their own; they survive only as part of the file names.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // The iterator's order is unspecified; sorting makes the archive's order repeatable.
  std::sort(files.begin(), files.end());

  std::ofstream out(argv[2], std::ios::binary);
  std::string directory;
  // Bytes written so far, which is where the next local header begins. A first file named "a.txt"
  // with 20 packed bytes takes 30 + 5 + 20, so the second starts at 55.
  std::uint64_t offset = 0;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    // Reserves the worst case for this input; the resize then cuts the string to what the
    // compressor really wrote.
    std::string packed(ZSTD_compressBound(data.size()), '\0');
    packed.resize(
        ZSTD_compressCCtx(cctx, packed.data(), packed.size(), data.data(), data.size(), level));
    const std::string name = std::filesystem::relative(file, root).string();
    // ZIP wants the checksum of the uncompressed data.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string header;
    put32(header, 0x04034b50);
    put16(header, 63);
    put16(header, 0x0800);
    put16(header, 93);
    // Time and date, two fields of 16 bits, both left at zero so that the files' own times do not
    // change the archive.
    put32(header, 0);
    put32(header, crc);
    put32(header, static_cast<std::uint32_t>(packed.size()));
    put32(header, static_cast<std::uint32_t>(data.size()));
    put16(header, static_cast<std::uint32_t>(name.size()));
    put16(header, 0);
    header += name;
    out << header << packed;
    // Repeats the local header's values, which have to agree with it, and adds the attributes and
    // the position.
    put32(directory, 0x02014b50);
    // The high byte names Unix as the host system, which gives the file mode in the upper half of
    // the attributes below its meaning.
    put16(directory, (3 << 8) | 63);
    put16(directory, 63);
    put16(directory, 0x0800);
    put16(directory, 93);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(packed.size()));
    put32(directory, static_cast<std::uint32_t>(data.size()));
    put16(directory, static_cast<std::uint32_t>(name.size()));
    put32(directory, 0);
    put32(directory, 0);
    put32(directory, 0100644u << 16);
    // Must be written before the offset moves past this file, since it points to this file's local
    // header.
    put32(directory, static_cast<std::uint32_t>(offset));
    directory += name;
    offset += header.size() + packed.size();
  }
  ZSTD_freeCCtx(cctx);
  std::string end;
  put32(end, 0x06054b50);
  put32(end, 0);
  // The number of entries on this disk, then in total; the same here, as the archive is one piece.
  // Each field has 16 bits, so the format ends at 65,535 files.
  put16(end, static_cast<std::uint32_t>(files.size()));
  put16(end, static_cast<std::uint32_t>(files.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  // With all files written, the offset is where the central directory begins.
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);
  out << directory << end;
  return out ? 0 : 1;
}
