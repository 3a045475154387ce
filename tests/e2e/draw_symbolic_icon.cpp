// Draws an icon as a GTK panel draws a menu-bar icon it finds by name: looked up in the item's icon
// folder and loaded through GTK's symbolic recolouring in the style of a label, under the default
// theme in its light or dark variant.
//   draw-symbolic-icon <icon folder> <icon name> <light|dark> <size> <out.png>
// Prints the file the name led to, the style's text colour as "rrggbb" and "symbolic" or "plain",
// one a line.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: draw-symbolic-icon <folder> <name> <light|dark> <size> <out>\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita",
               "gtk-application-prefer-dark-theme", std::string(argv[3]) == "dark", nullptr);
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* label = gtk_label_new("");
  gtk_container_add(GTK_CONTAINER(window), label);
  GtkStyleContext* style = gtk_widget_get_style_context(label);
  GdkRGBA colour{};
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &colour);

  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, argv[1]);
  GtkIconInfo* info =
      gtk_icon_theme_lookup_icon(theme, argv[2], std::atoi(argv[4]), GTK_ICON_LOOKUP_FORCE_SIZE);
  if (info == nullptr) {
    std::fprintf(stderr, "no icon named %s\n", argv[2]);
    return 1;
  }
  gboolean symbolic = FALSE;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic_for_context(info, style, &symbolic, &error);
  if (pixbuf == nullptr || !gdk_pixbuf_save(pixbuf, argv[5], "png", &error, nullptr)) {
    std::fprintf(stderr, "%s\n", error != nullptr ? error->message : "not drawn");
    return 1;
  }
  std::printf("%s\n%02x%02x%02x\n%s\n", gtk_icon_info_get_filename(info),
              unsigned(colour.red * 255 + 0.5), unsigned(colour.green * 255 + 0.5),
              unsigned(colour.blue * 255 + 0.5), symbolic ? "symbolic" : "plain");
  g_object_unref(pixbuf);
  g_object_unref(info);
  g_object_unref(theme);
  gtk_widget_destroy(window);
  return 0;
}
