#pragma once
// The XEmbed tray icon (GtkStatusIcon) that stands in for the StatusNotifierItem while no
// StatusNotifierWatcher is on the session bus (or there is no bus at all). Its `activate` signal
// is the left click, `popup-menu` the right click.
//
// A mark (a symbolic icon, or a template image whose alpha is the mark) is drawn here in the
// tray's text colour, as panels draw the exported item: the colour the tray manager names in its
// _NET_SYSTEM_TRAY_COLORS. A tray that names none may be dark or light whatever the theme, so the
// mark is then drawn in the theme's text colour inside a mid-grey edge, which shows on black and on
// white alike. GtkStatusIcon's own recolouring would draw it black wherever the tray names no
// colours, and keep the first colour it drew in.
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

struct StatusIconLook {
  GdkPixbuf* pixels = nullptr;   // kept referenced
  bool pixels_are_mark = false;  // a template image: every pixel takes the text colour
  // A symbolic icon in the default icon theme, drawn in preference to the pixels.
  std::string symbolic_name;
};

class StatusIconFallback {
 public:
  // Shows the icon at once.
  StatusIconFallback(const StatusIconLook& look, const std::string& tooltip,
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
