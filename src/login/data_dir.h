#pragma once
// The per-user data directory, which holds the program's small state files (prefs.json,
// razur.json, void.json).
//
// Thread safety: holds no state; callable from any thread, concurrent calls are harmless.

#include <expected>
#include <filesystem>
#include <string>

#include "shell/app_handle.h"

namespace jorv::login {

// The parent of the shell's per-application data directory followed by "Jorv Studio" and "App",
// created with its missing parents on every call. Fails with the shell's error text, with
// "Could not get parent of app data dir", or with the file-system error text.
std::expected<std::filesystem::path, std::string> get_jorv_studio_dir(const shell::AppHandle& app);

}  // namespace jorv::login
