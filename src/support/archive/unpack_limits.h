#pragma once
// What an archive may claim of this process's memory and of the disk, judged from what it declares
// before anything of it is unpacked: a few bytes of header must not make the unpacking take
// gigabytes.
//
// Thread safety: no shared state; callable from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/archive/directory.h"

namespace jorv::archive {

// The most memory an entry's decoder may need, its dictionary or model and tables counted as its
// library reckons them.
inline constexpr std::uint64_t kDecoderMemoryLimit = 256ull * 1024 * 1024;

// The refusal of the entry `name` whose `method` data asks its decoder for `needed` bytes:
// "Damaged ZIP archive: ..." with both figures.
std::string too_much_memory(std::string_view name, std::string_view method, std::uint64_t needed);

// Refuses the archive open on `fd` (`size` bytes long) when the header of one of its LZMA entries
// asks for more memory than kDecoderMemoryLimit. Encrypted entries and headers too short or
// malformed to read are left for the decoder to judge. XZ data is judged while it is decoded: its
// blocks, each with its own dictionary, are found only by decoding the ones before. PPMd's header
// cannot ask for more than the limit: its model size is a byte counting MiB from 1 to 256.
std::expected<void, std::string> check_decoder_memory(int fd, std::uint64_t size,
                                                      const std::vector<DirectoryEntry>& directory);

// Refuses the archive when the sizes its directory declares for its files, each rounded up to the
// file system's block, exceed the space free to unprivileged users on the file system of the
// folder open on `dirfd`. A file system that reports no size is not judged.
std::expected<void, std::string> check_free_space(int dirfd,
                                                  const std::vector<DirectoryEntry>& directory);

}  // namespace jorv::archive
