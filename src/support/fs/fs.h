#pragma once
// File-system building blocks whose failures are the program's readable texts:
// the system's description, " (os error ", the number, ")".
//
// Thread safety: free functions without shared state; callable from any thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace jorv::fs {

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// "No such file or directory (os error 2)".
std::string error_text(int errnum);
std::string error_text(const std::error_code& ec);

// Whole file as bytes.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path);
// Whole file, which must be valid UTF-8 (else kInvalidUtf8).
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// Writes a whole file in place: created (`mode` before the umask) or truncated, then written. No
// temporary file and no rename, so a failure can leave a truncated file.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, mode_t mode = 0666);

// Creates a folder with its missing parents (0777 before the umask); an existing folder, also one
// made by another thread at the same moment, is no failure.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& path);

// Removes a folder with everything in it; symbolic links are removed, never followed.
std::expected<void, std::string> remove_dir_all(const std::filesystem::path& path);

// Removes one file (or a link itself).
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// Copies one whole file over an existing one, keeping the source's permission bits; returns the
// number of bytes copied.
// Call it qualified (`fs::copy_file`): argument lookup also finds std::filesystem::copy_file.
std::expected<std::uint64_t, std::string> copy_file(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// ----- copy.cpp -----

struct CopyOutcome {
  std::uint64_t bytes = 0;
  // Source and target were one file (same device and inode, links followed): it was left as it
  // is and counts as copied.
  bool same_file = false;
};

// Copies a regular file's contents and permission bits over `to` (created or replaced in place):
// a clone where the file system can, else an in-kernel copy, else a read/write loop. Neither open
// waits: a source or target that is not a regular file (a FIFO, a device, a folder) fails before
// any byte is read.
std::expected<CopyOutcome, std::string> copy_file_outcome(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

}  // namespace jorv::fs
