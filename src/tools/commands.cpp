/*
 * Connects the page's commands to the catalog, installer and uninstaller functions. Each command
 * takes what it needs from the request record, calls one function and turns a result into compact
 * JSON text where there is one to send. Catalog errors pass through unchanged, while install and
 * uninstall failures are also logged to stderr and end in the support sentence.
 */
#include "tools/commands.h"

#include "build_settings.h"
#include "support/json/json.h"
#include "tools/catalog.h"
#include "tools/installer.h"
#include "tools/locations.h"
#include "tools/records.h"
#include "tools/uninstaller.h"

namespace jorv::tools {

std::expected<std::string, std::string> get_tools_command(const shell::AppHandle& app,
                                                          const GetToolsRequest&) {
  auto tools = get_tools(app, build_settings::kApiBaseUrl);
  if (!tools) return std::unexpected(tools.error());
  return write_tools_compact(*tools);
}

std::expected<std::string, std::string> get_releases_command(const shell::AppHandle& app,
                                                             const GetReleasesRequest& request) {
  auto releases = get_releases(app, request.prefix, build_settings::kApiBaseUrl);
  if (!releases) return std::unexpected(releases.error());
  return json::write_compact(*releases);
}

std::expected<std::string, std::string> get_local_tool_by_prefix_command(
    const shell::AppHandle& app, const GetLocalToolByPrefixRequest& request) {
  auto info = get_local_tool_by_prefix(app, request.prefix);
  if (!info) return std::unexpected(info.error());
  return json::write_compact(*info);
}

std::expected<void, std::string> install_from_server_command(
    const shell::AppHandle& app, const InstallFromServerRequest& request) {
  // The reported variant has already logged the failure and added the support sentence, so
  // wrapping it in report_failure again would double both.
  return install_from_server_reported(app, request.prefix, build_settings::kApiBaseUrl);
}

std::optional<std::string> check_tool_installed_command(const shell::AppHandle& app,
                                                        const CheckToolInstalledRequest& request) {
  return check_tool_installed(app, request.prefix);
}

std::expected<void, std::string> uninstall_tool_command(const shell::AppHandle& app,
                                                        const UninstallToolRequest& request) {
  auto done = uninstall_tool(app, request.prefix);
  // uninstall_tool's error is passed through report_failure here, which logs the plain text and
  // returns the one for the page.
  if (!done) return std::unexpected(report_failure("uninstall_tool", done.error()));
  return {};
}

}  // namespace jorv::tools
