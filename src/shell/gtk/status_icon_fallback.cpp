#include "shell/gtk/status_icon_fallback.h"

#include <gtk/gtk.h>

#include "shell/gtk/gobject_ptr.h"

// GtkStatusIcon is deprecated in GTK 3 but is the only XEmbed tray icon it has; it is used only
// where no StatusNotifierWatcher exists.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace jorv::shell::gtk {

struct StatusIconFallback::State {
  StatusIconCallbacks callbacks;
  gobject_ptr<GtkStatusIcon> icon;
};

namespace {

void on_activate(GtkStatusIcon*, gpointer data) {
  auto* state = static_cast<StatusIconFallback::State*>(data);
  if (state->callbacks.activate) state->callbacks.activate();
}

void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* state = static_cast<StatusIconFallback::State*>(data);
  if (state->callbacks.popup_menu) state->callbacks.popup_menu();
}

}  // namespace

StatusIconFallback::StatusIconFallback(GdkPixbuf* icon, const std::string& icon_name,
                                       const std::string& tooltip, StatusIconCallbacks callbacks)
    : state_(std::make_unique<State>()) {
  state_->callbacks = std::move(callbacks);
  state_->icon.reset(icon_name.empty() ? gtk_status_icon_new_from_pixbuf(icon)
                                       : gtk_status_icon_new_from_icon_name(icon_name.c_str()));
  if (!tooltip.empty()) gtk_status_icon_set_tooltip_text(state_->icon.get(), tooltip.c_str());
  g_signal_connect(state_->icon.get(), "activate", G_CALLBACK(on_activate), state_.get());
  g_signal_connect(state_->icon.get(), "popup-menu", G_CALLBACK(on_popup_menu), state_.get());
}

StatusIconFallback::~StatusIconFallback() {
  g_signal_handlers_disconnect_by_data(state_->icon.get(), state_.get());
  gtk_status_icon_set_visible(state_->icon.get(), FALSE);
}

void StatusIconFallback::set_visible(bool visible) {
  gtk_status_icon_set_visible(state_->icon.get(), visible);
}

bool StatusIconFallback::visible() const { return gtk_status_icon_get_visible(state_->icon.get()); }

}  // namespace jorv::shell::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
