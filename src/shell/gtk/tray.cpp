#include "shell/gtk/tray.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <utility>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/status_icon_fallback.h"
#include "shell/gtk/status_notifier.h"
#include "shell/gtk/symbolic_icon.h"
#include "shell/gtk/theme_colour.h"

namespace jorv::shell::gtk {

struct Tray::State {
  TrayCallbacks callbacks;
  bool show_menu_on_left_click = true;
  // The menu items' shortcut labels watch this group without holding it, so it outlives the menu.
  gobject_ptr<GtkAccelGroup> accelerators;
  gobject_ptr<GtkMenu> menu;
  std::unique_ptr<StatusNotifier> notifier;
  std::unique_ptr<StatusIconFallback> fallback;
  gobject_ptr<GdkPixbuf> pixbuf;
  bool icon_is_template = false;
  std::unique_ptr<SymbolicIcon> symbolic;  // outlives both icons, which may read it
  std::string tooltip;

  // The XEmbed icon is made only when first needed: a status icon docks as soon as it exists.
  void show_fallback(bool show) {
    if (show && !fallback) {
      StatusIconLook look{pixbuf.get(), icon_is_template, symbolic ? symbolic->name() : ""};
      fallback = std::make_unique<StatusIconFallback>(
          look, tooltip,
          StatusIconCallbacks{[this] { click(TrayIconEvent::Button::left); },
                              [this] { click(TrayIconEvent::Button::right); }});
    }
    if (fallback) fallback->set_visible(show);
  }

  // `x` and `y` are the screen point a panel names over D-Bus; the status icon's own clicks come
  // with a GDK event instead.
  void click(TrayIconEvent::Button button, std::optional<std::pair<int, int>> at = std::nullopt) {
    for (auto state : {TrayIconEvent::ButtonState::down, TrayIconEvent::ButtonState::up}) {
      if (callbacks.icon_event) callbacks.icon_event({TrayIconEvent::Kind::click, button, state});
    }
    bool opens_menu = button == TrayIconEvent::Button::right ||
                      (button == TrayIconEvent::Button::left && show_menu_on_left_click);
    if (opens_menu) popup(button, at);
  }

  void popup(TrayIconEvent::Button button, std::optional<std::pair<int, int>> at) {
    GdkEvent* current = gtk_get_current_event();
    if (current != nullptr || !at) {
      gtk_menu_popup_at_pointer(menu.get(), current);
      if (current != nullptr) gdk_event_free(current);
      return;
    }
    // A call over D-Bus carries no event: the menu opens at the point the panel named, which is
    // not where the pointer is when the panel was worked from the keyboard. The event only lets
    // the menu take the pointer and keyboard.
    GdkWindow* root = gdk_get_default_root_window();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(root));
    event->button.x = event->button.x_root = at->first;
    event->button.y = event->button.y_root = at->second;
    event->button.button = button == TrayIconEvent::Button::right ? 3 : 1;
    event->button.time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (seat != nullptr) gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    GdkRectangle point{at->first, at->second, 1, 1};
    gtk_menu_popup_at_rect(menu.get(), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           event);
    gdk_event_free(event);
  }
};

namespace {

struct MenuItemData {
  Tray::State* state;
  std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  if (item->state->callbacks.menu_item) item->state->callbacks.menu_item(item->id);
}

GtkMenu* build_menu(const Menu& spec, Tray::State* state) {
  GtkWidget* menu = gtk_menu_new();
  // The menu shows each item's shortcut, and the exported menu carries it to the panel.
  GtkAccelGroup* accelerators = state->accelerators.get();
  gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  for (const MenuItem& item : spec.items) {
    GtkWidget* widget = nullptr;
    if (item.kind == MenuItem::Kind::predefined) {
      if (item.predefined != Predefined::separator) continue;
      widget = gtk_separator_menu_item_new();
    } else if (item.kind == MenuItem::Kind::check) {
      widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    } else if (item.kind == MenuItem::Kind::normal) {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
    } else {
      continue;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (auto accelerator = item.accelerator ? parse_accelerator(*item.accelerator) : std::nullopt) {
      gtk_widget_add_accelerator(widget, "activate", accelerators, accelerator->key,
                                 GdkModifierType(accelerator->modifiers), GTK_ACCEL_VISIBLE);
    }
    if (!item.id.empty()) {
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(on_menu_item_activate), new MenuItemData{state, item.id},
          [](gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return GTK_MENU(menu);
}

std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

}  // namespace

Image tint_template(const Image& image, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  Image out = image;
  for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = red;
    out.rgba[i + 1] = green;
    out.rgba[i + 2] = blue;
  }
  return out;
}

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  auto lower = [](std::string_view part) {
    std::string out(part);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  Accelerator out;
  // Modifiers, each followed by "+", then the key.
  for (std::size_t plus = text.find('+'); plus != std::string_view::npos; plus = text.find('+')) {
    std::string modifier = lower(text.substr(0, plus));
    text.remove_prefix(plus + 1);
    if (modifier == "cmd" || modifier == "command" || modifier == "ctrl" || modifier == "control" ||
        modifier == "cmdorctrl" || modifier == "commandorcontrol") {
      out.modifiers |= GDK_CONTROL_MASK;
    } else if (modifier == "alt" || modifier == "option") {
      out.modifiers |= GDK_MOD1_MASK;
    } else if (modifier == "shift") {
      out.modifiers |= GDK_SHIFT_MASK;
    } else if (modifier == "super") {
      out.modifiers |= GDK_SUPER_MASK;
    } else {
      return std::nullopt;
    }
  }
  if (text.empty()) return std::nullopt;
  out.key = gdk_keyval_from_name(lower(text).c_str());
  if (out.key == GDK_KEY_VoidSymbol || out.key == 0) return std::nullopt;
  return out;
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const TraySpec& spec,
                                                               const std::string& id,
                                                               TrayCallbacks callbacks) {
  if (spec.icon.width == 0 || spec.icon.height == 0 ||
      spec.icon.rgba.size() != std::size_t{spec.icon.width} * spec.icon.height * 4) {
    return std::unexpected("the menu-bar icon's image is invalid");
  }
  Image icon = spec.icon;
  if (spec.icon_as_template) {
    // A template image takes on the theme's text colour.
    GdkRGBA colour = menu_bar_text_colour();
    icon = tint_template(icon, channel(colour.red), channel(colour.green), channel(colour.blue));
  }

  auto state = std::make_unique<State>();
  state->callbacks = std::move(callbacks);
  state->show_menu_on_left_click = spec.show_menu_on_left_click;
  state->icon_is_template = spec.icon_as_template;
  state->accelerators.reset(gtk_accel_group_new());
  state->menu.reset(GTK_MENU(g_object_ref_sink(build_menu(spec.menu, state.get()))));
  State* raw = state.get();

  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  state->pixbuf.reset(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(bytes);
  // No tooltip and no title unless the program gives them.
  std::string tooltip = spec.tooltip.value_or("");
  state->tooltip = tooltip;

  // Without its folder the icon is still shown, from its pixels.
  if (spec.symbolic_icon) {
    if (auto symbolic = SymbolicIcon::create(id + "-symbolic", *spec.symbolic_icon)) {
      state->symbolic = std::move(*symbolic);
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(),
                                        state->symbolic->folder().c_str());
    }
  }

  StatusNotifierSpec item;
  item.id = id;
  item.title = spec.title.value_or("");
  item.tooltip = tooltip;
  if (state->symbolic) {
    item.icon_name = state->symbolic->name();
    item.icon_theme_path = state->symbolic->folder();
  }
  item.width = icon.width;
  item.height = icon.height;
  item.rgba = icon.rgba;
  item.item_is_menu = spec.show_menu_on_left_click;
  StatusNotifierCallbacks item_callbacks{
      [raw](int x, int y) {
        raw->click(TrayIconEvent::Button::left, std::pair{x, y});
      },
      [raw](int x, int y) {
        raw->click(TrayIconEvent::Button::middle, std::pair{x, y});
      },
      [raw](int x, int y) {
        raw->click(TrayIconEvent::Button::right, std::pair{x, y});
      },
      // The XEmbed icon shows exactly while no watcher shows the item.
      [raw](bool held) { raw->show_fallback(!held); }};
  auto notifier = StatusNotifier::create(std::move(item), state->menu.get(), item_callbacks);
  if (notifier) {
    state->notifier = std::move(*notifier);
  } else {
    // Without a session bus there is only the XEmbed icon.
    state->show_fallback(true);
  }
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}

Tray::~Tray() {
  // Each goes before what it uses: the item (its callbacks reach the fallback icon, its exported
  // menu the GTK menu), the fallback icon, the menu, whose items' shortcut labels let go of the
  // accelerator group as they go, then the group, and the icons' folder last.
  state_->notifier.reset();
  state_->fallback.reset();
  if (state_->menu) gtk_widget_destroy(GTK_WIDGET(state_->menu.get()));
  state_->menu.reset();
  state_->accelerators.reset();
  state_->symbolic.reset();
}

GtkAccelGroup* Tray::accelerators() const { return state_->accelerators.get(); }

TrayBackend Tray::backend() const {
  if (state_->notifier && state_->notifier->registered()) return TrayBackend::status_notifier;
  if (state_->fallback && state_->fallback->visible()) return TrayBackend::status_icon;
  return TrayBackend::none;
}

}  // namespace jorv::shell::gtk
