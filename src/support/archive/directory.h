#pragma once
// The central directory of a ZIP archive: the list of its entries, in the directory's own order,
// with the names, sizes and checksums the directory gives them.
//
// Thread safety: no shared state; callable from any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "support/archive/handles.h"

namespace jorv::archive {

struct DirectoryEntry {
  // The name's bytes as stored, up to a NUL: UTF-8 when the archive says so, never converted to
  // another character set. A backslash counts as "/", as Windows tools write it.
  // The name of an entry whose attributes mark a folder ends in "/".
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  // Where the entry's local header starts in the file, bytes before the archive counted.
  std::uint64_t header_offset = 0;
  // The entry's WinZip AES field (id 0x9901) whole, or empty; it names the real method.
  std::string aes_field;
};

// Reads the directory of the archive open on `fd`, `size` bytes long. An archive behind a prefix
// (a self-extracting stub) whose offsets were not moved with it is read as if the prefix were not
// there. Fails with "Unrecognized archive format" when there is no end record, and with a short
// text when the directory is damaged or lies outside the file.
std::expected<std::vector<DirectoryEntry>, std::string> read_directory(int fd, std::uint64_t size);

// Reads `out.size()` bytes at `offset`; fails with the file system's text or, when the file ends
// first, with "Truncated ZIP file data".
std::expected<void, std::string> read_exactly(int fd, std::uint64_t offset,
                                              std::span<std::byte> out);

// Where the data of entry `e` starts in the archive open on `fd`, `size` bytes long, read from its
// local header. Only the name and field lengths of that header count: sizes, checksum and name
// come from the directory. Fails when the header is damaged or the data runs past the file's end.
std::expected<std::uint64_t, std::string> data_offset(int fd, std::uint64_t size,
                                                      const DirectoryEntry& e);

}  // namespace jorv::archive
