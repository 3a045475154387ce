#pragma once
// Removing an installed tool from its CEP extension folder or its plug-in place.
//
// Thread safety: no state in memory; callable from any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace jorv::tools {

// Removes the tool's CEP extension folder when one exists, else its plug-in bundle (or a plain
// file of the bundle's name), else its single plug-in file (the name and ".aex"). Fails with one
// text, before the support sentence is added. A folder that holds what a removal never takes (a
// drive mounted inside, an immutable file) is refused before anything changes, naming that entry.
std::expected<void, std::string> uninstall_tool(const shell::AppHandle& app,
                                                std::string_view prefix);

// Removes one plain file; fails with the file-system error text.
std::expected<void, std::string> remove_aex(const std::filesystem::path& path);

}  // namespace jorv::tools
