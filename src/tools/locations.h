#pragma once
// Where a tool lives on disk below HOME, and which version of it is installed there.
//
// Thread safety: no state; reads HOME and the files afresh on every call, from any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace jorv::tools {

// HOME as text; fails with "environment variable not found" or "environment variable was not
// valid unicode: " and the quoted value.
std::expected<std::string, std::string> home_dir();

// HOME/Library/Application Support/Adobe/CEP/extensions: the folder of every CEP extension.
std::expected<std::filesystem::path, std::string> cep_extensions_folder();

// HOME/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/Jorv Studio: the
// product's plug-in folder.
std::expected<std::filesystem::path, std::string> plugin_folder();

// The most of a manifest or property list that is read; a larger one counts as unreadable.
inline constexpr std::size_t kMaxVersionFileBytes = 1024 * 1024;

// HOME/Library/Application Support/Adobe/CEP/extensions/<name>. Touches no disk.
std::expected<std::filesystem::path, std::string> get_cep_extension_path(std::string_view name);

// HOME/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/Jorv Studio/<file>.
std::expected<std::filesystem::path, std::string> get_plugin_install_path(std::string_view file);

// The version text of the first manifest line that names ExtensionBundleVersion, if it carries
// one in double quotes; the value may be empty.
std::optional<std::string> parse_manifest_bundle_version(std::string_view manifest);

// "co.jorvstudio." and the name lower-cased with every space as "-".
std::string expected_bundle_id(std::string_view name);

// The installed version of the tool with this code: from its CEP extension's manifest when that
// folder exists, else from its plug-in bundle's property list; no value for anything else.
std::optional<std::string> check_tool_installed(const shell::AppHandle& app,
                                                std::string_view prefix);

}  // namespace jorv::tools
