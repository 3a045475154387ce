#pragma once
// The tool catalog and installer commands as the dispatcher calls them. The dispatcher reads the
// `request` record (src/tools/records.h) before calling, and writes the answer to the page.
//
// The task commands block until their exchange with the vendor's API ends and run on a thread of
// the command runtime; the direct commands run on the main thread and do file work only.
//
// Thread safety: no shared state in memory; the catalog cache file is read and written whole.

#include <expected>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace jorv::tools {

struct GetToolsRequest;
struct GetReleasesRequest;
struct GetLocalToolByPrefixRequest;
struct InstallFromServerRequest;
struct CheckToolInstalledRequest;
struct UninstallToolRequest;

// Task: the list of Tool as compact JSON text, or a service code / error text.
std::expected<std::string, std::string> get_tools_command(const shell::AppHandle& app,
                                                          const GetToolsRequest& request);

// Task: the ReleasesResponse as compact JSON text, or a service code / error text.
std::expected<std::string, std::string> get_releases_command(const shell::AppHandle& app,
                                                             const GetReleasesRequest& request);

// Task: the LocalToolInfo as compact JSON text, or "Tool not found" / an error text.
std::expected<std::string, std::string> get_local_tool_by_prefix_command(
    const shell::AppHandle& app, const GetLocalToolByPrefixRequest& request);

// Task: nothing (the page receives null), or a message ending in the support sentence.
std::expected<void, std::string> install_from_server_command(
    const shell::AppHandle& app, const InstallFromServerRequest& request);

// Direct: the installed version, or no value (the page receives null). Never fails.
std::optional<std::string> check_tool_installed_command(const shell::AppHandle& app,
                                                        const CheckToolInstalledRequest& request);

// Direct: nothing (the page receives null), or a message ending in the support sentence.
std::expected<void, std::string> uninstall_tool_command(const shell::AppHandle& app,
                                                        const UninstallToolRequest& request);

}  // namespace jorv::tools
