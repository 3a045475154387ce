#include "shell/gtk/status_icon_fallback.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/theme_colour.h"

// Xlib's macros (None, Status, Bool) come last, after every header that might use those names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

// GtkStatusIcon is deprecated in GTK 3 but is the only XEmbed tray icon it has; it is used only
// where no StatusNotifierWatcher exists.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace jorv::shell::gtk {

namespace {

constexpr char kTrayColours[] = "_NET_SYSTEM_TRAY_COLORS";

// The text colour the tray manager of the icon's screen names for its icons, if it names one.
std::optional<GdkRGBA> tray_text_colour(GdkScreen* screen) {
  GdkDisplay* display = gdk_screen_get_display(screen);
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Window manager = XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False));
  if (manager == None) return std::nullopt;

  // The manager may be gone by now, which is an X error rather than an answer.
  gdk_x11_display_error_trap_push(display);
  // A later change of its colours then arrives as a property notification (GTK's own tray icon
  // asks for the same events).
  XSelectInput(x, manager, StructureNotifyMask | PropertyChangeMask);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  int read = XGetWindowProperty(x, manager, XInternAtom(x, kTrayColours, False), 0, 12, False,
                                XA_CARDINAL, &type, &format, &items, &left, &data);
  bool failed = gdk_x11_display_error_trap_pop(display) != 0 || read != Success;
  std::optional<GdkRGBA> colour;
  // Foreground, error, warning and success colours, 16 bits a channel.
  if (!failed && type == XA_CARDINAL && format == 32 && items == 12) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    colour = GdkRGBA{double(values[0] & 0xffff) / 65535.0, double(values[1] & 0xffff) / 65535.0,
                     double(values[2] & 0xffff) / 65535.0, 1.0};
  }
  if (data != nullptr) XFree(data);
  return colour;
}

// The mask's pixels in `colour`, each keeping its own alpha.
gobject_ptr<GdkPixbuf> tinted(GdkPixbuf* mask, const GdkRGBA& colour) {
  gobject_ptr<GdkPixbuf> out(gdk_pixbuf_copy(mask));
  if (!out || !gdk_pixbuf_get_has_alpha(out.get()) || gdk_pixbuf_get_n_channels(out.get()) != 4 ||
      gdk_pixbuf_get_bits_per_sample(out.get()) != 8) {
    return out;
  }
  auto channel = [](double value) { return guchar(CLAMP(value, 0.0, 1.0) * 255 + 0.5); };
  const guchar rgb[3] = {channel(colour.red), channel(colour.green), channel(colour.blue)};
  guchar* pixels = gdk_pixbuf_get_pixels(out.get());
  int stride = gdk_pixbuf_get_rowstride(out.get());
  for (int y = 0; y < gdk_pixbuf_get_height(out.get()); ++y) {
    guchar* pixel = pixels + std::ptrdiff_t(y) * stride;
    for (int x = 0; x < gdk_pixbuf_get_width(out.get()); ++x, pixel += 4) {
      pixel[0] = rgb[0];
      pixel[1] = rgb[1];
      pixel[2] = rgb[2];
    }
  }
  return out;
}

// A grey that stands more than 4:1 from black and from white (relative luminance 0.2).
constexpr double kEdgeGrey = 0x7c;

// The mark with an edge of grey around it: where the tray names no colours its background is
// unknown, and the theme's text colour may be close to it (a dark mark on a dark tray under a light
// theme), but the edge shows on any background. The mark keeps its own pixels inside the edge; the
// edge widens the mark into the icon's margin.
gobject_ptr<GdkPixbuf> edged(GdkPixbuf* mark) {
  if (!gdk_pixbuf_get_has_alpha(mark) || gdk_pixbuf_get_n_channels(mark) != 4 ||
      gdk_pixbuf_get_bits_per_sample(mark) != 8) {
    return gobject_ptr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(mark)));
  }
  int width = gdk_pixbuf_get_width(mark), height = gdk_pixbuf_get_height(mark);
  gobject_ptr<GdkPixbuf> out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
  if (!out) return out;
  // Two pixels at the tray's usual 32, one at the smallest sizes.
  const double radius = std::max(1.0, width / 16.0);
  const int reach = int(std::ceil(radius + 1));
  const guchar* in = gdk_pixbuf_read_pixels(mark);
  const int in_stride = gdk_pixbuf_get_rowstride(mark);
  guchar* to = gdk_pixbuf_get_pixels(out.get());
  const int out_stride = gdk_pixbuf_get_rowstride(out.get());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The edge covers what lies within `radius` of the mark. A pixel that the mark covers by a
      // share c has the mark's outline about c - 1/2 beyond its centre, which keeps the edge as
      // smooth as the mark.
      double edge = 0;
      for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
          int qx = x + dx, qy = y + dy;
          if (qx < 0 || qy < 0 || qx >= width || qy >= height) continue;
          double cover = in[std::ptrdiff_t(qy) * in_stride + qx * 4 + 3] / 255.0;
          if (cover == 0) continue;
          edge = std::max(edge, std::clamp(radius + cover - std::hypot(dx, dy), 0.0, 1.0));
        }
      }
      const guchar* m = in + std::ptrdiff_t(y) * in_stride + x * 4;
      guchar* o = to + std::ptrdiff_t(y) * out_stride + x * 4;
      // The mark over its edge.
      double a = m[3] / 255.0;
      double alpha = a + edge * (1 - a);
      for (int c = 0; c < 3; ++c) {
        double value = alpha > 0 ? (m[c] * a + kEdgeGrey * edge * (1 - a)) / alpha : 0;
        o[c] = guchar(std::clamp(value, 0.0, 255.0) + 0.5);
      }
      o[3] = guchar(alpha * 255 + 0.5);
    }
  }
  return out;
}

}  // namespace

struct StatusIconFallback::State {
  StatusIconCallbacks callbacks;
  gobject_ptr<GdkPixbuf> pixels;
  bool pixels_are_mark = false;
  std::string symbolic_name;
  gobject_ptr<GtkStatusIcon> icon;
  gobject_ptr<GtkSettings> settings;  // whose theme the colour follows
  Atom colours_atom = None;
  bool filtering = false;
  int size = 0;  // the tray's icon size; 0 until it docks
  guint redraw_source = 0;

  bool recoloured() const { return pixels_are_mark || !symbolic_name.empty(); }

  void draw() {
    if (!recoloured()) {
      gtk_status_icon_set_from_pixbuf(icon.get(), pixels.get());
      return;
    }
    std::optional<GdkRGBA> named = tray_text_colour(gtk_status_icon_get_screen(icon.get()));
    GdkRGBA colour = named.value_or(menu_bar_text_colour());
    int at = size > 0 ? size : gdk_pixbuf_get_width(pixels.get());
    gobject_ptr<GdkPixbuf> drawn;
    if (!symbolic_name.empty()) {
      gobject_ptr<GtkIconInfo> info(gtk_icon_theme_lookup_icon(
          gtk_icon_theme_get_default(), symbolic_name.c_str(), at, GTK_ICON_LOOKUP_FORCE_SIZE));
      if (info) {
        drawn.reset(gtk_icon_info_load_symbolic(info.get(), &colour, nullptr, nullptr, nullptr,
                                                nullptr, nullptr));
      }
    }
    // Without its symbolic icon the mark is still drawn, from the template's pixels.
    if (!drawn && pixels_are_mark) drawn = tinted(pixels.get(), colour);
    if (drawn && !named) drawn = edged(drawn.get());
    gtk_status_icon_set_from_pixbuf(icon.get(), drawn ? drawn.get() : pixels.get());
  }

  // Colour changes come in bursts (a theme sets several settings); one drawing follows them.
  void redraw_soon() {
    if (redraw_source != 0) return;
    redraw_source = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<State*>(data);
          self->redraw_source = 0;
          self->draw();
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

namespace {

using State = StatusIconFallback::State;

void on_activate(GtkStatusIcon*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->callbacks.activate) state->callbacks.activate();
}

void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->callbacks.popup_menu) state->callbacks.popup_menu();
}

// The tray's icon size: the mark is drawn anew at it rather than scaled.
gboolean on_size_changed(GtkStatusIcon*, gint size, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->size = size;
  if (!state->recoloured()) return FALSE;
  state->draw();
  return TRUE;
}

// Docked in another tray, which may name other colours.
void on_embedded(GObject*, GParamSpec*, gpointer data) { static_cast<State*>(data)->redraw_soon(); }

void on_theme_changed(GObject*, GParamSpec*, gpointer data) {
  static_cast<State*>(data)->redraw_soon();
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type == PropertyNotify && event->xproperty.atom == state->colours_atom) {
    state->redraw_soon();
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

StatusIconFallback::StatusIconFallback(const StatusIconLook& look, const std::string& tooltip,
                                       StatusIconCallbacks callbacks)
    : state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->callbacks = std::move(callbacks);
  state->pixels.reset(GDK_PIXBUF(g_object_ref(look.pixels)));
  state->pixels_are_mark = look.pixels_are_mark;
  state->symbolic_name = look.symbolic_name;
  state->icon.reset(gtk_status_icon_new());
  if (!tooltip.empty()) gtk_status_icon_set_tooltip_text(state->icon.get(), tooltip.c_str());
  g_signal_connect(state->icon.get(), "activate", G_CALLBACK(on_activate), state);
  g_signal_connect(state->icon.get(), "popup-menu", G_CALLBACK(on_popup_menu), state);
  if (state->recoloured()) {
    g_signal_connect(state->icon.get(), "size-changed", G_CALLBACK(on_size_changed), state);
    g_signal_connect(state->icon.get(), "notify::embedded", G_CALLBACK(on_embedded), state);
    if (GtkSettings* settings = gtk_settings_get_default()) {
      state->settings.reset(GTK_SETTINGS(g_object_ref(settings)));
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_changed), state);
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                       G_CALLBACK(on_theme_changed), state);
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
      state->colours_atom = gdk_x11_get_xatom_by_name_for_display(display, kTrayColours);
      gdk_window_add_filter(nullptr, on_x_event, state);
      state->filtering = true;
    }
  }
  state->draw();
}

StatusIconFallback::~StatusIconFallback() {
  // Nothing may reach the state once it is gone: the X filter, the settings, a pending drawing.
  State* state = state_.get();
  if (state->filtering) gdk_window_remove_filter(nullptr, on_x_event, state);
  if (state->settings) g_signal_handlers_disconnect_by_data(state->settings.get(), state);
  if (state->redraw_source != 0) g_source_remove(state->redraw_source);
  g_signal_handlers_disconnect_by_data(state->icon.get(), state);
  gtk_status_icon_set_visible(state->icon.get(), FALSE);
}

void StatusIconFallback::set_visible(bool visible) {
  gtk_status_icon_set_visible(state_->icon.get(), visible);
}

bool StatusIconFallback::visible() const { return gtk_status_icon_get_visible(state_->icon.get()); }

}  // namespace jorv::shell::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
