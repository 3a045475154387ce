/*
 * Keeps a desktop shell's state in plain containers. Operations that change a window, the menus,
 * the tray or the policy pass through check(), which logs them and can make them fail before the
 * state is touched. The user_* calls act on the same state from the other side and then run the
 * program's handlers. One recursive mutex guards that state, because methods that hold it call
 * check() and other locking methods. Handlers and the Shell's own event calls run after the lock
 * is released, on values copied out beforehand.
 */
#include "shell/headless/headless_shell.h"

#include <algorithm>

namespace jorv::shell::headless {

namespace {

// Searches depth first and returns the first match. A submenu is never the result itself, but its
// children are searched. The pointer leads into the vector passed in, so the caller must hold the
// lock and leave the items unchanged while using it.
MenuItem* find_item(std::vector<MenuItem>& items, const std::string& id) {
  for (MenuItem& item : items) {
    if (item.id == id && item.kind != MenuItem::Kind::submenu) return &item;
    if (MenuItem* inner = find_item(item.items, id)) return inner;
  }
  return nullptr;
}

}  // namespace

HeadlessShell::HeadlessShell(std::vector<std::string> args) : Shell(std::move(args)) {}

// The call is logged before the failure test, so an operation made to fail still shows in calls().
// Callers return the error before changing state, which leaves a failed operation without effect.
// With "window_show" and "main" the log gains "window_show main".
Result HeadlessShell::check(std::string_view operation, std::string detail) {
  std::lock_guard lock(mutex_);
  calls_.push_back(detail.empty() ? std::string(operation) : std::string(operation) + " " + detail);
  if (failing_.contains(operation)) return std::unexpected(std::string(operation) + " failed");
  return {};
}

std::optional<WindowState> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const WindowState& state : windows_) {
    if (state.spec.label == label) return state;
  }
  return std::nullopt;
}

std::optional<ActivationPolicy> HeadlessShell::activation_policy() {
  std::lock_guard lock(mutex_);
  return policy_;
}

// The menu set by the program wins, then the one a test arranged, then one built from the product
// name.
Menu HeadlessShell::current_app_menu() {
  std::lock_guard lock(mutex_);
  if (app_menu_) return *app_menu_;
  return default_menu_ ? *default_menu_ : default_app_menu(spec().product_name);
}

bool HeadlessShell::app_menu_set() {
  std::lock_guard lock(mutex_);
  return app_menu_.has_value();
}

std::optional<TraySpec> HeadlessShell::tray() {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<EmittedEvent> HeadlessShell::emitted() {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<EventDelivery> HeadlessShell::delivered() {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::optional<int> HeadlessShell::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<std::string> HeadlessShell::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void HeadlessShell::set_default_app_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  default_menu_ = std::move(menu);
}

// The name must equal the text given to check(), which for emit_to is "emit". No method takes a
// name out again, so the operation keeps failing for the life of the object.
void HeadlessShell::fail(std::string operation) {
  std::lock_guard lock(mutex_);
  failing_.insert(std::move(operation));
}

// Works on a copy of the tray, so the icon handler runs unlocked and may replace the tray without
// destroying the callback that is running. The handler sees each event, but only a button release
// can open the menu: a right release returns true, a left one returns show_menu_on_left_click.
bool HeadlessShell::user_tray_icon_event(const TrayIconEvent& event) {
  std::optional<TraySpec> tray;
  {
    std::lock_guard lock(mutex_);
    tray = tray_;
  }
  if (!tray) return false;
  if (tray->on_icon_event) tray->on_icon_event(handle(), event);
  bool click_up =
      event.kind == TrayIconEvent::Kind::click && event.state == TrayIconEvent::ButtonState::up;
  if (!click_up) return false;
  if (event.button == TrayIconEvent::Button::right) return true;
  return event.button == TrayIconEvent::Button::left && tray->show_menu_on_left_click;
}

void HeadlessShell::user_choose_tray_item(const std::string& id) {
  MenuEventFn handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return;
    // The flip is made in the stored tray, so tray() shows the new mark and the next choice flips
    // it back. An id that matches no item flips nothing, yet the handler still receives it.
    if (MenuItem* item = find_item(tray_->menu.items, id);
        item != nullptr && item->kind == MenuItem::Kind::check) {
      item->checked = !item->checked;
    }
    handler = tray_->on_menu_event;
  }
  if (handler) handler(handle(), MenuEvent{id});
}

void HeadlessShell::user_request_close(const std::string& label) {
  if (!has_window(label)) return;
  // The window is dropped only when the delivery returns true; otherwise it stays as it was. The
  // lock is not held during delivery, so a handler can call back into the shell from another
  // thread too.
  if (deliver_window_event(label, WindowEvent::Kind::close_requested)) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const WindowState& w) { return w.spec.label == label; });
  }
}

void HeadlessShell::user_focus(const std::string& label, bool focused) {
  {
    // The flag changes before the event goes out, so code reacting to the event reads the new
    // focus state.
    std::lock_guard lock(mutex_);
    for (WindowState& w : windows_) {
      if (w.spec.label == label) w.focused = focused;
    }
  }
  deliver_window_event(label, focused ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused);
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(windows_, [&](const WindowState& w) { return w.spec.label == label; });
}

Result HeadlessShell::window_show(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto ok = check("window_show", std::string(label)); !ok) return ok;
  for (WindowState& w : windows_) {
    if (w.spec.label == label) {
      w.visible = true;
      return {};
    }
  }
  return std::unexpected("window not found");
}

Result HeadlessShell::window_hide(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto ok = check("window_hide", std::string(label)); !ok) return ok;
  for (WindowState& w : windows_) {
    if (w.spec.label == label) {
      w.visible = false;
      // A hidden window holds no focus; window_set_focus and create_window keep to the same rule.
      w.focused = false;
      return {};
    }
  }
  return std::unexpected("window not found");
}

Result HeadlessShell::window_set_focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto ok = check("window_set_focus", std::string(label)); !ok) return ok;
  for (WindowState& w : windows_) {
    if (w.spec.label == label) {
      // Focusing a hidden window succeeds but leaves it unfocused.
      w.focused = w.visible;
      return {};
    }
  }
  return std::unexpected("window not found");
}

// Reads a snapshot through window() and bypasses check(), so the query is neither logged nor open
// to a forced failure.
std::expected<bool, std::string> HeadlessShell::window_is_visible(std::string_view label) {
  auto state = window(label);
  if (!state) return std::unexpected("window not found");
  return state->visible;
}

std::expected<bool, std::string> HeadlessShell::window_is_focused(std::string_view label) {
  auto state = window(label);
  if (!state) return std::unexpected("window not found");
  return state->focused;
}

Result HeadlessShell::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mutex_);
  auto ok =
      check("set_activation_policy", policy == ActivationPolicy::regular ? "regular" : "accessory");
  if (!ok) return ok;
  policy_ = policy;
  return {};
}

std::expected<Menu, std::string> HeadlessShell::app_menu() {
  std::lock_guard lock(mutex_);
  if (auto ok = check("app_menu"); !ok) return std::unexpected(ok.error());
  return current_app_menu();
}

Result HeadlessShell::set_app_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  if (auto ok = check("set_app_menu"); !ok) return ok;
  app_menu_ = std::move(menu);
  return {};
}

Result HeadlessShell::create_tray(TraySpec tray) {
  std::lock_guard lock(mutex_);
  if (auto ok = check("create_tray"); !ok) return ok;
  tray_ = std::move(tray);
  return {};
}

Result HeadlessShell::emit_to(const EventTarget& target, std::string_view event,
                              const nlohmann::json& payload) {
  {
    std::lock_guard lock(mutex_);
    // The lock covers only the bookkeeping and ends before the base class picks up the event. A
    // forced "emit" failure returns here, so nothing is recorded in emitted_ and nothing is passed
    // on.
    if (auto ok = check("emit", std::string(event)); !ok) return ok;
    emitted_.push_back({std::string(event), payload});
  }
  return Shell::emit_to(target, event, payload);
}

Result HeadlessShell::deliver_event(const EventDelivery& delivery) {
  std::lock_guard lock(mutex_);
  delivered_.push_back(delivery);
  return {};
}

void HeadlessShell::end_loop(int code) {
  std::lock_guard lock(mutex_);
  calls_.push_back("exit " + std::to_string(code));
  exit_code_ = code;
}

// A failed ready() becomes the loop's error. Otherwise the result is 0, and a code given to
// end_loop is read through exit_code().
std::expected<int, std::string> HeadlessShell::run_loop() {
  if (auto done = ready(); !done) return std::unexpected(done.error());
  return 0;
}

Result HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = check("create_window", spec.label); !ok) return ok;
  // A spec with focus set but visible unset starts hidden and unfocused.
  windows_.push_back({spec, spec.visible, spec.visible && spec.focus});
  return {};
}

}  // namespace jorv::shell::headless
