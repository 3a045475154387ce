#pragma once
// The GTK theme's text colour for a panel: the colour a menu bar's text takes, which menu-bar icons
// drawn as masks take on.
//
// Thread safety: main thread only.

#include <gtk/gtk.h>

namespace jorv::shell::gtk {

GdkRGBA menu_bar_text_colour();

}  // namespace jorv::shell::gtk
