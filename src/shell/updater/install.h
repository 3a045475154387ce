#pragma once
// Replacing the installed program by a verified update package. Both forms build the new program
// beside the old one, in a working file or folder that is locked while in use, and move it into
// place in one step, so that a crash at any moment leaves the old program or the new one where it
// belongs, and leftovers that the next start can tell from work in progress.
//
// Thread safety: callable from any thread; two installs of the same target must not overlap.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace jorv::shell::updater {

enum class InstallKind {
  executable,  // replace one file (the executable or AppImage)
  bundle,      // replace a macOS .app folder from a .app.tar.gz
};

// Replaces the executable (or AppImage) at `target`. `package` is either the executable itself or
// a .tar.gz holding it as its only regular file. The new file keeps the old one's permission bits
// (0755 when there was none) and is synced to disk before the rename. It is written as
// ".<target's name>.update-XXXXXX" beside `target`.
std::expected<void, std::string> install_executable(const std::filesystem::path& target,
                                                    std::string_view package);

// Replaces the application bundle folder `bundle` (such as "/Applications/Jorv Studio.app") by the
// one ".app" folder at the top of the .tar.gz `package`, exchanging the two in one step where the
// file system can. An old bundle that holds what a removal never takes (a drive mounted inside, an
// immutable file) is refused before anything changes.
std::expected<void, std::string> install_bundle(const std::filesystem::path& bundle,
                                                std::string_view package);

// Cleans up after an update that a crash interrupted: removes this user's working files or folders
// of `target` that no running update holds, and puts a set-aside bundle back when nothing stands at
// `target`. Runs at start and before each update; does what it can and reports nothing.
void recover_interrupted_update(const std::filesystem::path& target, InstallKind kind);

}  // namespace jorv::shell::updater
