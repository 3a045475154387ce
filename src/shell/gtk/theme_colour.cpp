#include "shell/gtk/theme_colour.h"

namespace jorv::shell::gtk {

GdkRGBA menu_bar_text_colour() {
  // The bar sits in a window of its own: outside a window it would get CSS's initial colour, not
  // the theme's.
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_container_add(GTK_CONTAINER(window), bar);
  GdkRGBA colour{};
  gtk_style_context_get_color(gtk_widget_get_style_context(bar), GTK_STATE_FLAG_NORMAL, &colour);
  gtk_widget_destroy(window);
  return colour;
}

}  // namespace jorv::shell::gtk
