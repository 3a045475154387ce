#pragma once
// The setup step that the shell runs once the main window exists: background start, the product's
// application menu, launch at login on a first start, the menu-bar icon with its menu, and the
// host panel bridge.
//
// Thread safety: main thread only.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace jorv::lib {

inline constexpr std::string_view kProductName = "Jorv Studio";
// The one extra argument with which launch at login starts the program.
inline constexpr std::string_view kAutostartArg = "--autostart";

// True when some argument equals "--autostart" exactly.
bool has_autostart_arg(const std::vector<std::string>& args);

// The About item's notice line, its year range ending in `year`.
std::string about_notice(int year);

// The current year of the local clock.
int local_year();

// Runs the setup step; the error is the first fatal step's. `spawn_server` starts the host panel
// bridge on a thread of its own and returns at once.
shell::Result setup_app(const shell::AppHandle& app, const std::function<void()>& spawn_server);

}  // namespace jorv::lib
