/*
 * Turns window, tray icon, tray menu and second-launch events into changes to the window, the Dock
 * icon and the settings. Closing only hides the main window, so the icon, the update item and a
 * second launch can each find it by its label and bring it back. Nothing is remembered between
 * events: a toggle reads the current setting and stores its opposite.
 */
#include "lib/handlers.h"

#include "config/settings.h"
#include "lib/prefs.h"

namespace jorv::lib {

namespace {

void show_and_focus(const shell::Window& window) {
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace

void handle_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  event.prevent_close();
  (void)window.hide();
  (void)window.shell().set_activation_policy(shell::ActivationPolicy::accessory);
}

void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  // Press and release carry different states, so acting on the release alone handles a click once.
  if (event.kind != E::Kind::click || event.button != E::Button::left ||
      event.state != E::ButtonState::up) {
    return;
  }
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  show_and_focus(*window);
  (void)window->shell().set_activation_policy(shell::ActivationPolicy::regular);
}

void handle_tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  shell::Shell* shell = app.shell();
  if (shell == nullptr) return;
  const std::string& id = event.id;
  if (id == "quit") {
    shell->exit(0);
  } else if (id == "documentation") {
    if (shell->opener) (void)shell->opener->open_url(config::settings::kDocsUrl, std::nullopt);
  } else if (id == "start_on_login") {
    if (!shell->launch_at_login) return;
    auto enabled = shell->launch_at_login->is_enabled();
    // A failed query counts as off, so the choice then tries to enable.
    if (enabled && *enabled) {
      (void)shell->launch_at_login->disable();
    } else {
      (void)shell->launch_at_login->enable();
    }
  } else if (id == "check_for_updates") {
    auto window = app.get_window(kMainWindow);
    // Without the main window the update event is not sent either.
    if (!window) return;
    show_and_focus(*window);
    (void)shell->set_activation_policy(shell::ActivationPolicy::regular);
    (void)shell->emit(kCheckForUpdatesEvent, nullptr);
  } else if (id == "launch_in_background") {
    // A missing or unreadable file reads as false, so the first choice writes true.
    write_prefs(app, Prefs{.launch_in_background = !read_prefs(app)});
  }
}

void handle_second_instance(const shell::AppHandle& app, std::vector<std::string>, std::string) {
  if (auto window = app.get_window(kMainWindow)) show_and_focus(*window);
}

}  // namespace jorv::lib
