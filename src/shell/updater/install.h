#pragma once
// Replacing the installed program by a verified update package. Both forms write the new program
// beside the old one and move it into place by rename, so the old program stays whole until the
// last step.
//
// Thread safety: callable from any thread; two installs of the same target must not overlap.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace jorv::shell::updater {

// Replaces the executable (or AppImage) at `target`. `package` is either the executable itself or
// a .tar.gz holding it as its only regular file. The new file keeps the old one's permission bits
// (0755 when there was none) and is synced to disk before the rename.
std::expected<void, std::string> install_executable(const std::filesystem::path& target,
                                                    std::string_view package);

// Replaces the application bundle folder `bundle` (such as "/Applications/Jorv Studio.app") by the
// one ".app" folder at the top of the .tar.gz `package`. The old bundle is put back if the swap
// fails.
std::expected<void, std::string> install_bundle(const std::filesystem::path& bundle,
                                                std::string_view package);

}  // namespace jorv::shell::updater
