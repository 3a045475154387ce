#pragma once
// Launch at login by a per-user entry that the system's session start reads: a LaunchAgent property
// list on macOS, an XDG autostart entry on Linux. Both writers are plain functions of their inputs
// so that either can be checked on any machine.
//
// Thread safety: the functions share no state; the facility's calls may run on any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace jorv::shell {

struct LaunchAtLogin {
  std::function<std::expected<void, std::string>()> enable;
  std::function<std::expected<void, std::string>()> disable;
  std::function<std::expected<bool, std::string>()> is_enabled;
};

struct LaunchEntry {
  std::string app_name;              // the agent's label and the entry's name
  std::filesystem::path executable;  // the program to start
  std::vector<std::string> args;     // the start arguments after the program
};

// The property list of a per-user LaunchAgent that runs the program at login.
std::string launch_agent_plist(const LaunchEntry& entry);
// HOME/Library/LaunchAgents/<app_name>.plist.
std::expected<std::filesystem::path, std::string> launch_agent_path(const std::string& app_name);

// The desktop entry that an XDG session starts at login.
std::string xdg_autostart_entry(const LaunchEntry& entry);
// $XDG_CONFIG_HOME (else HOME/.config) /autostart/<app_name>.desktop.
std::expected<std::filesystem::path, std::string> xdg_autostart_path(const std::string& app_name);

// The facility over one entry file: enable writes it, disable removes it, the query asks whether it
// exists.
LaunchAtLogin launch_at_login_file(
    std::function<std::expected<std::filesystem::path, std::string>()> path, std::string contents);

// The platform's facility: the LaunchAgent on macOS, the XDG autostart entry elsewhere.
LaunchAtLogin platform_launch_at_login(const LaunchEntry& entry);

// The running program's own path.
std::filesystem::path current_executable();

}  // namespace jorv::shell
