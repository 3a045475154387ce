#pragma once
// The backend on GTK 3 and WebKitGTK 4.1, with a StatusNotifierItem as the menu-bar icon. The page
// is served from the "app" scheme, its calls come in on the "ipc" scheme (answered from the main
// loop) and events reach the web views that listen for them through `window.__JORV_IPC__.dispatch`.
// macOS-only effects are carried out where Linux has an equivalent (the Dock icon becomes the
// taskbar entry) and recorded otherwise (the application menu).
//
// Thread safety: GTK runs on the main thread only; operations called from another thread are
// posted to the main loop (queries wait for their answer).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

// The WebKit types appear only as pointers here, so system code never needs a GTK header.
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitAutomationSession WebKitAutomationSession;
typedef struct _GtkWidget GtkWidget;

namespace jorv::shell::gtk {

class GtkShell : public Shell {
 public:
  explicit GtkShell(std::vector<std::string> args);
  ~GtkShell() override;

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

  // Entry points of the GTK callbacks; main thread only.
  void handle_tray_menu(const std::string& id);
  void handle_tray_icon(const TrayIconEvent& event);
  void handle_ipc_request(WebKitURISchemeRequest* request);
  void start_automation(WebKitAutomationSession* session);
  void loop_ready();

  struct State;

 protected:
  std::expected<int, std::string> run_loop() override;
  void end_loop(int code) override;
  Result create_window(const WindowSpec& window) override;
  Result deliver_event(const EventDelivery& delivery) override;

 private:
  // Runs `work` on the main loop: at once on the main thread, else posted and waited for.
  Result on_main(std::function<Result()> work);
  // Lets `window` answer the menu-bar menu's shortcuts; main thread only.
  void add_shortcuts(GtkWidget* window);

  std::unique_ptr<State> state_;
};

// True when the program was started for WebKit automation ("--automation" or JORV_AUTOMATION=1).
bool automation_requested(const std::vector<std::string>& args);

}  // namespace jorv::shell::gtk
