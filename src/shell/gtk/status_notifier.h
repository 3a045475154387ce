#pragma once
// The menu-bar icon as a StatusNotifierItem of our own on the session bus. The item and its menu
// (exported with libdbusmenu) stay on the bus for as long as the icon lives; the item registers
// with the desktop's StatusNotifierWatcher whenever one is on the bus, and again each time the
// watcher comes back. `on_watcher` tells the owner whether a watcher shows the item, so that the
// owner can show its fallback icon while none does.
//
// Thread safety: main thread only; every callback runs on the main loop.

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace jorv::shell::gtk {

struct StatusNotifierCallbacks {
  // Each click with the screen point the panel gives.
  std::function<void(int x, int y)> activate;            // primary (left) click
  std::function<void(int x, int y)> secondary_activate;  // middle click
  std::function<void(int x, int y)> context_menu;        // right click
  std::function<void(bool)> on_watcher;  // a watcher holds the item (true) or none (false)
};

struct StatusNotifierSpec {
  std::string id;     // the application identifier
  std::string title;  // empty unless the program gives one
  std::string tooltip;
  // The icon by name, looked up in `icon_theme_path` first; hosts that draw only pixmaps take the
  // pixels below.
  std::string icon_name;
  std::string icon_theme_path;
  // Straight (not premultiplied) RGBA rows, as the shell's images are.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool item_is_menu = false;  // a left click opens the menu
};

// The object paths under which the item and its menu are exported.
inline constexpr char kStatusNotifierPath[] = "/StatusNotifierItem";
inline constexpr char kStatusNotifierMenuPath[] = "/MenuBar";

class StatusNotifier {
 public:
  // Exports the item and `menu` (kept referenced) on the session bus; an error when there is no
  // session bus or the export fails.
  static std::expected<std::unique_ptr<StatusNotifier>, std::string> create(
      StatusNotifierSpec spec, GtkMenu* menu, StatusNotifierCallbacks callbacks);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // True while a watcher has accepted the item.
  bool registered() const;

  struct State;

 private:
  explicit StatusNotifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace jorv::shell::gtk
