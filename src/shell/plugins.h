#pragma once
// The shell's plug-ins as the program registers them, each with its page operations
// ("plugin:<name>|<operation>") and, where it has one, its start-up step.

#include <functional>
#include <string>
#include <vector>

#include "shell/launch_at_login.h"
#include "shell/opener.h"
#include "shell/shell.h"

namespace jorv::shell {

using SecondInstanceFn = std::function<void(const AppHandle&, std::vector<std::string> args,
                                            std::string working_directory)>;

// Single instance: at start, hands this start's arguments and working directory to a running
// instance, found in any place a start of this user may use (the runtime folder, or below the home
// folder when there is none), and ends the process with status 0; otherwise listens in all of
// those places and calls `on_second` (on the listener's thread) for every later start.
Plugin single_instance_plugin(SecondInstanceFn on_second);

// Process control: "exit" (with `code`) and "restart".
Plugin process_plugin();

// The URL opener: "open_url" (`url`, optional `with`) and "reveal_item_in_dir" (`path`); also the
// opener the program itself uses.
Plugin opener_plugin(Opener opener);

// The HTTP facility. Registered so that the shell knows it; the page is granted none of it.
Plugin http_plugin();

// Launch at login ("autostart"): "enable", "disable", "is_enabled"; also the facility the program
// itself switches.
Plugin launch_at_login_plugin(LaunchAtLogin facility);

// The shell's core parts that the page reaches: "app" (name, version, identifier ...), "event"
// (emit, listen ...), "window" and "webview" (states and geometry), "path" (path arithmetic and
// well-known folders), and "image", "menu", "tray" and "resources": images and menus the page
// builds and holds by handle ("rid"), menus it installs as the application menu, and the release
// of a handle. The menu-bar icon stays the program's own: the page can neither add nor change one.
// What the shell cannot know here (a window's position, monitors, the cursor) answers as the
// page's API reads "none", or rejects with a text that says so.
std::vector<Plugin> core_plugins();

// The parts of `core_plugins`, each in a file of its own: "event", whose listeners decide which web
// views an event reaches; "window" and "webview"; "resources", "image", "menu" and "tray", which
// share the page's handles; and "path".
Plugin event_plugin();
std::vector<Plugin> window_plugins();
std::vector<Plugin> page_resource_plugins();
Plugin path_plugin();

}  // namespace jorv::shell
