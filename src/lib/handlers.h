#pragma once
// The handlers of the main window, the menu-bar icon, its menu and a second launch. None reports
// anything: every window, activation-policy, launch-at-login, opener and preference operation
// ignores its outcome.
//
// Thread safety: the window, icon and menu handlers run on the main thread; the second-launch
// handler on the single-instance listener's thread (the shell carries its window operations out on
// the main loop).

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace jorv::lib {

// The main window's label, by which the handlers find it.
inline constexpr std::string_view kMainWindow = "main";
// The event that asks the page for a forced update check.
inline constexpr std::string_view kCheckForUpdatesEvent = "check-for-updates";

// A close request hides the window and removes the Dock icon instead of closing.
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);

// A left click, at its release, shows and focuses the main window and restores the Dock icon.
void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);

// The menu-bar menu's items, by id: quit, documentation, start_on_login, check_for_updates,
// launch_in_background.
void handle_tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);

// A second start of the program shows and focuses the main window; its arguments are ignored.
void handle_second_instance(const shell::AppHandle& app, std::vector<std::string> args,
                            std::string working_directory);

}  // namespace jorv::lib
