#pragma once
// The in-memory backend: windows, menus, the menu-bar icon, the activation policy and emitted
// events are kept as values that tests read, and tests play the user's part through the `user_*`
// calls. `run` creates the windows and runs the setup step, then returns at once (there is no loop;
// a test drives events itself).
//
// Thread safety: every operation locks the backend's state, so the second-launch handler may call
// in from the listener's thread.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace jorv::shell::headless {

struct WindowState {
  WindowSpec spec;
  bool visible = false;
  bool focused = false;
};

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(std::vector<std::string> args);

  // What the program did, for tests to read.
  std::optional<WindowState> window(std::string_view label);
  std::optional<ActivationPolicy> activation_policy();  // none until the program sets one
  Menu current_app_menu();
  bool app_menu_set();
  std::optional<TraySpec> tray();
  // Every emission, whether or not a page listened; and what reached each web view's page.
  std::vector<EmittedEvent> emitted();
  std::vector<EventDelivery> delivered();
  std::optional<int> exit_code();
  // Every backend operation in the order it was asked for ("window_show main",
  // "set_activation_policy regular", "emit check-for-updates" ...).
  std::vector<std::string> calls();

  // What the shell offers, for tests to arrange beforehand.
  void set_default_app_menu(Menu menu);
  // Operations named here ("create_tray", "set_app_menu", "app_menu", "window_show",
  // "create_window" ...) fail with "<name> failed".
  void fail(std::string operation);

  // The user's part: a click on the menu-bar icon (the menu opens on a click that the icon's
  // settings let open it; true when it opened), choosing a menu-bar menu item (a check item flips
  // its mark first, as the real menus do), and a close request from the title bar.
  bool user_tray_icon_event(const TrayIconEvent& event);
  void user_choose_tray_item(const std::string& id);
  void user_request_close(const std::string& label);
  // The window gains or loses the keyboard focus.
  void user_focus(const std::string& label, bool focused);

  bool has_window(std::string_view label) override;
  Result window_show(std::string_view label) override;
  Result window_hide(std::string_view label) override;
  Result window_set_focus(std::string_view label) override;
  std::expected<bool, std::string> window_is_visible(std::string_view label) override;
  std::expected<bool, std::string> window_is_focused(std::string_view label) override;
  Result set_activation_policy(ActivationPolicy policy) override;
  std::expected<Menu, std::string> app_menu() override;
  Result set_app_menu(Menu menu) override;
  Result create_tray(TraySpec tray) override;
  Result emit_to(const EventTarget& target, std::string_view event,
                 const nlohmann::json& payload) override;

 protected:
  std::expected<int, std::string> run_loop() override;
  void end_loop(int code) override;
  Result create_window(const WindowSpec& window) override;
  Result deliver_event(const EventDelivery& delivery) override;

 private:
  Result check(std::string_view operation, std::string detail = {});

  std::recursive_mutex mutex_;
  std::vector<WindowState> windows_;
  std::optional<ActivationPolicy> policy_;
  std::optional<Menu> default_menu_;
  std::optional<Menu> app_menu_;
  std::optional<TraySpec> tray_;
  std::vector<EmittedEvent> emitted_;
  std::vector<EventDelivery> delivered_;
  std::optional<int> exit_code_;
  std::vector<std::string> calls_;
  std::set<std::string, std::less<>> failing_;
};

}  // namespace jorv::shell::headless
