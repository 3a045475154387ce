#pragma once
// The window shell: one portable interface, a backend chosen at build time (GTK + WebKitGTK for the
// real program, an in-memory one for tests). The program registers its plug-ins and handlers, hands
// over what the shell needs to know about the application, and runs it.
//
// Thread safety: registration and `run` happen on the main thread. The window, menu, tray,
// activation-policy and event operations may be called from any thread; a backend carries them out
// on its main loop. Page calls are answered exactly once, from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "shell/events.h"
#include "shell/launch_at_login.h"
#include "shell/menu.h"
#include "shell/opener.h"

namespace jorv::shell {

using Result = std::expected<void, std::string>;

// Regular shows the Dock icon (the taskbar entry on Linux); accessory hides it.
enum class ActivationPolicy { regular, accessory };

// What the shell needs of one window of the configuration.
struct WindowSpec {
  std::string label;
  std::string url = "index.html";  // a path among the embedded assets
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool hidden_title = false;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

// Raw pixels: rows from the top, four bytes a pixel (red, green, blue, alpha).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

struct WindowEvent {
  enum class Kind { close_requested, focused, unfocused, resized, moved, destroyed };
  Kind kind = Kind::close_requested;

  // On a close request: keep the window.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

struct MenuEvent {
  std::string id;
};

class Window;
using MenuEventFn = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventFn = std::function<void(const AppHandle&, const TrayIconEvent&)>;

// A menu-bar icon. The shell keeps it alive until the program exits.
struct TraySpec {
  Image icon;
  bool icon_as_template = false;
  // The icon as an SVG symbolic icon, which desktops that look icons up by name recolour to their
  // panel's text colour (the template image's counterpart there); backends without such desktops
  // ignore it.
  std::optional<std::string> symbolic_icon;
  Menu menu;
  bool show_menu_on_left_click = true;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  MenuEventFn on_menu_event;
  TrayIconEventFn on_icon_event;
};

// Where a page call comes from.
struct Caller {
  std::string page_url;
  std::string window_label;
};

// The outcome of a page call: the result as JSON text, or the rejection text.
using CallResult = std::expected<std::string, std::string>;
using Answer = std::function<void(CallResult)>;

// A call of the page: a program command ("get_tools_command") or a shell operation
// ("plugin:updater|check").
struct PageCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  Caller caller;
  Answer answer;
};

// One operation of a plug-in; answers through `answer`, now or later, exactly once.
using Operation = std::function<void(const AppHandle&, const nlohmann::json& args, Answer answer)>;

// An operation that needs to know which page called it (a listener belongs to the caller's web
// view).
using CallerOperation = std::function<void(const AppHandle&, const Caller& caller,
                                           const nlohmann::json& args, Answer answer)>;

struct Plugin {
  std::string name;
  // Runs when the shell starts, in registration order, before the event loop exists.
  std::function<Result(const AppHandle&)> init;
  std::map<std::string, Operation, std::less<>> operations;
  std::map<std::string, CallerOperation, std::less<>> caller_operations;
};

// What the app scheme answers for one path.
struct PageResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> content_security_policy;
};

using SetupFn = std::function<Result(const AppHandle&)>;
using WindowEventFn = std::function<void(const Window&, WindowEvent&)>;
// Takes a program command; false when the name is unknown (the shell then rejects the call).
using CommandFn = std::function<bool(const AppHandle&, PageCall&)>;
// Admits or refuses a call before anything runs; the error is the rejection text.
using AdmitFn =
    std::function<Result(std::string_view name, const Caller&, const nlohmann::json& args)>;
using ServeFn = std::function<PageResponse(std::string_view path)>;

// The application as the shell starts it.
struct AppSpec {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  // Each plug-in's settings from the configuration, by plug-in name.
  std::map<std::string, nlohmann::json, std::less<>> plugin_settings;
  ServeFn serve;
  AdmitFn admit;
  // The icon of every window; none when empty.
  Image window_icon;
};

// Text answers for the page, JSON-encoded.
std::string json_text(const nlohmann::json& value);

class Shell {
 public:
  explicit Shell(std::vector<std::string> args);
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registration, before `run`. Plug-ins initialise in the order they were added.
  void add_plugin(Plugin plugin);
  void set_setup(SetupFn setup);
  void set_window_event_handler(WindowEventFn handler);
  void set_command_handler(CommandFn handler);

  // Initialises the plug-ins, runs the event loop and gives the exit status once the program
  // quits. As soon as the loop is ready the shell creates the windows and runs the setup step; a
  // failure there ends `run` with "Failed to setup app: ..." (the real backend ends the process).
  std::expected<int, std::string> run(AppSpec spec);

  // The process arguments, the program path first.
  const std::vector<std::string>& args() const { return args_; }
  const AppSpec& spec() const { return spec_; }
  AppHandle handle();

  // Routes one page call: calls from a page other than the app scheme's are refused, shell
  // operations go through the admission check to their plug-in, everything else to the command
  // handler. The call is answered exactly once, also when a handler drops it.
  void handle_page_call(PageCall call);

  // Delivers a window event to the program's handler; true when the window may close. A focus
  // change is also sent to the page's listeners of that window.
  bool deliver_window_event(const std::string& label, WindowEvent::Kind kind);

  // The page's event listeners, by web view. A web view's label is its window's.
  EventListeners& event_listeners() { return event_listeners_; }
  // Sends an event with its payload to every web view that listens for it.
  Result emit(std::string_view event, const nlohmann::json& payload) {
    return emit_to(EventTarget::any(), event, payload);
  }
  // Sends an event to the listeners that `target` reaches, and to no other web view. Every
  // listener gets it; the first failure is reported. A backend that records emissions overrides
  // this and calls it.
  virtual Result emit_to(const EventTarget& target, std::string_view event,
                         const nlohmann::json& payload);

  // The facilities that the program itself calls; set by their plug-ins' registration.
  std::optional<LaunchAtLogin> launch_at_login;
  std::optional<Opener> opener;

  // Work to do before the process ends or replaces itself (releasing the single-instance socket).
  void add_exit_hook(std::function<void()> hook);
  void run_exit_hooks();
  // Work to do as soon as quitting is asked for, while the loop may still run (no later start is
  // taken by the single-instance listener). Runs once, on the thread that asks (the main thread for
  // Quit and for the signals that ask the program to end); a hook may hold it only for a bounded
  // time, during which a further such signal ends the process at once.
  void add_quit_hook(std::function<void()> hook);

  // Runs the quit hooks, then ends the event loop; `run` then returns `code`. From the call on, a
  // signal that asks the program to end ends the process at once.
  void exit(int code);

  // Ends the program, running the exit hooks, and starts it anew with the same arguments. Returns
  // only on failure.
  Result restart();

  // Backend operations.
  virtual bool has_window(std::string_view label) = 0;
  virtual Result window_show(std::string_view label) = 0;
  virtual Result window_hide(std::string_view label) = 0;
  virtual Result window_set_focus(std::string_view label) = 0;
  virtual std::expected<bool, std::string> window_is_visible(std::string_view label) = 0;
  virtual std::expected<bool, std::string> window_is_focused(std::string_view label) = 0;
  virtual Result set_activation_policy(ActivationPolicy policy) = 0;
  // The application menu in use: the shell's default until the program sets one.
  virtual std::expected<Menu, std::string> app_menu() = 0;
  virtual Result set_app_menu(Menu menu) = 0;
  virtual Result create_tray(TraySpec tray) = 0;

 protected:
  // Creates the loop and runs it. Once the loop is ready it calls `ready`, and ends the loop with
  // its error when that fails.
  virtual std::expected<int, std::string> run_loop() = 0;
  virtual Result create_window(const WindowSpec& window) = 0;
  // Hands one event to the page of the delivery's web view.
  virtual Result deliver_event(const EventDelivery& delivery) = 0;
  // Creates the configured windows, then runs the setup step.
  Result ready();
  // Ends the event loop, from any thread; `run` then returns `code`.
  virtual void end_loop(int code) = 0;

 private:
  std::vector<std::string> args_;
  AppSpec spec_;
  std::vector<Plugin> plugins_;
  SetupFn setup_;
  WindowEventFn window_event_handler_;
  CommandFn command_handler_;
  std::mutex exit_hooks_mutex_;
  std::vector<std::function<void()>> exit_hooks_;
  std::vector<std::function<void()>> quit_hooks_;
  EventListeners event_listeners_;
};

// A window found by its label; its operations go to the shell that made it.
class Window {
 public:
  Window(Shell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  Shell& shell() const { return *shell_; }
  Result show() const { return shell_->window_show(label_); }
  Result hide() const { return shell_->window_hide(label_); }
  Result set_focus() const { return shell_->window_set_focus(label_); }

 private:
  Shell* shell_;
  std::string label_;
};

}  // namespace jorv::shell
