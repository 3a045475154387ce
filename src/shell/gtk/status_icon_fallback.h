#pragma once
// The XEmbed tray icon (GtkStatusIcon) that stands in for the StatusNotifierItem while no
// StatusNotifierWatcher is on the session bus (or there is no bus at all). Its `activate` signal
// is the left click, `popup-menu` the right click.
//
// Thread safety: main thread only.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>
#include <string>

namespace jorv::shell::gtk {

struct StatusIconCallbacks {
  std::function<void()> activate;    // left click
  std::function<void()> popup_menu;  // right click
};

class StatusIconFallback {
 public:
  // Shows the icon at once: the icon theme's `icon_name` when one is given (a symbolic icon takes
  // the tray's text colour), else `icon`.
  StatusIconFallback(GdkPixbuf* icon, const std::string& icon_name, const std::string& tooltip,
                     StatusIconCallbacks callbacks);
  ~StatusIconFallback();
  StatusIconFallback(const StatusIconFallback&) = delete;
  StatusIconFallback& operator=(const StatusIconFallback&) = delete;

  void set_visible(bool visible);
  bool visible() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace jorv::shell::gtk
