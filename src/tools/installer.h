#pragma once
// Downloading a tool's installation file from the vendor's API and placing it where After Effects
// finds it, plus the failure convention shared with the uninstaller.
//
// Thread safety: no shared state in memory; each installation downloads and unpacks in a folder of
// its own, so concurrent ones never share working files. Two installations of one tool at once
// both replace it whole, and the last one wins.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"
#include "support/http/http.h"

namespace jorv::tools {

// The bounds of a download. Tests shorten them.
struct InstallSettings {
  // How long the connection may take.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // How long less than 1 KiB a second may arrive, at any point: ends a stalled transfer.
  std::chrono::seconds stall_time{60};
  // After `average_grace`, the body must have arrived at `min_average_bytes_per_second` on
  // average since the request began: ends a trickle that stays above the stall floor, so that a
  // download of n bytes takes at most the grace time and n over this rate (plus a final stall).
  std::uint64_t min_average_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds average_grace{std::chrono::seconds(60)};
  // The most a body without a stated length may bring. One with a stated length may bring no more
  // than that, which must fit in the temporary folder's free space.
  std::uint64_t max_unsized_bytes = std::uint64_t{4} << 30;
};

// The whole installation of the tool with this code from the API below `api_base` (the build's
// API_BASE_URL in the program). Fails with one text. The tool's previous installation is replaced
// only by a complete new one: a failure leaves it as it was. A previous installation that holds
// what a removal never takes (a drive mounted inside, an immutable file) is refused before
// anything changes, with a text that names that entry.
// The installation file is streamed into a new private folder below the temporary directory,
// never held whole in memory, within the bounds of `settings`; that folder is held by descriptor
// and locked while the installation runs, every step inside it goes through that descriptor, and
// it is removed when the installation ends (or, after a crash, by the next start or installation).
std::expected<void, std::string> install_from_server(const shell::AppHandle& app,
                                                     std::string_view prefix,
                                                     std::string_view api_base,
                                                     const InstallSettings& settings = {});

// The command body: install_from_server, with a failure reported by `report_failure`.
std::expected<void, std::string> install_from_server_reported(const shell::AppHandle& app,
                                                              std::string_view prefix,
                                                              std::string_view api_base,
                                                              const InstallSettings& settings = {});

// Creates the parent of `dst` and replaces `dst` whole with a copy of `src` and its permission
// bits; a link at `dst` is replaced, not written through.
std::expected<void, std::string> install_aex(const std::filesystem::path& src,
                                             const std::filesystem::path& dst);

// Copies the folder `src` into `dst` (created with its parents), recursively, in listing order.
// The first failure ends the copy. Symbolic links inside `src` are refused, not followed: the
// source is a folder we unpacked, where we never make links.
std::expected<void, std::string> copy_dir_all(const std::filesystem::path& src,
                                              const std::filesystem::path& dst);

// The message shown to the user: trailing white space removed, "." added unless it ends in ".",
// "!" or "?", then " If this keeps happening, please contact support.".
std::string with_support_suffix(std::string_view message);

// Writes "<operation> failed: <message>" and a line feed to standard error in one piece and
// returns with_support_suffix(message).
std::string report_failure(std::string_view operation, std::string_view message);

// The download's file name from the reply's "content-disposition" header, if it gives one that
// is usable as a single path component.
std::optional<std::string> file_name_from_reply(const http::Response& reply);

// The text after the last "." of a file name, unless it has none or its only "." comes first.
std::optional<std::string_view> file_extension(std::string_view name);

// The start of the names of installations' working folders in the temporary directory.
inline constexpr std::string_view kWorkFolderPrefix = "jorv-install-";

// TMPDIR when set and not empty, else the system's temporary folder.
std::filesystem::path temp_dir();

}  // namespace jorv::tools
