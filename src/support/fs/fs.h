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

// atomic_write.cpp
// How `replace_file` sets the new file's permission bits.
enum class ModeRule {
  before_umask,  // `mode` less the process's file-creation mask, as a new file gets
  exact,         // exactly `mode`, whatever the mask (for files that hold credentials)
};

// Replaces a whole file in one step, so that a crash or a full disk never leaves a truncated one:
// the bytes go to a new temporary file in the same folder, created with its final permission
// bits, are flushed to the disk, and the temporary is renamed over `path`; then the folder is
// flushed. On failure `path` is untouched and the temporary is removed. A link at `path` is
// replaced, not followed.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode = 0666,
                                              ModeRule rule = ModeRule::before_umask);

}  // namespace jorv::fs
