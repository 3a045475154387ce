// Placeholders until the catalog and installer commands exist; each rejects the call.
#include "tools/commands.h"
#include "tools/records.h"

namespace jorv::tools {
namespace {
// Shared by the commands that can return an error. std::unexpected holds it as a pointer, and the
// conversion to the return type copies it into a string.
constexpr char kPending[] = "not yet available";
}

// These functions have the same signatures as those in commands.cpp, so a program can link only
// one of the two sets.
std::expected<std::string, std::string> get_tools_command(const shell::AppHandle&,
                                                          const GetToolsRequest&) {
  return std::unexpected(kPending);
}

std::expected<std::string, std::string> get_releases_command(const shell::AppHandle&,
                                                             const GetReleasesRequest&) {
  return std::unexpected(kPending);
}

std::expected<std::string, std::string> get_local_tool_by_prefix_command(
    const shell::AppHandle&, const GetLocalToolByPrefixRequest&) {
  return std::unexpected(kPending);
}

std::expected<void, std::string> install_from_server_command(const shell::AppHandle&,
                                                             const InstallFromServerRequest&) {
  return std::unexpected(kPending);
}

std::optional<std::string> check_tool_installed_command(const shell::AppHandle&,
                                                        const CheckToolInstalledRequest&) {
  // The return type has no room for an error, so the call answers with no value, just as for a
  // tool without an installed version.
  return std::nullopt;
}

std::expected<void, std::string> uninstall_tool_command(const shell::AppHandle&,
                                                        const UninstallToolRequest&) {
  return std::unexpected(kPending);
}

}  // namespace jorv::tools
