/*
 * Builds the two plugins that answer a page's calls about its windows and web views. Many
 * operations go through spec_value, which finds the window by its label and answers from its
 * configured spec or with a constant, so they do not reflect live state. Visibility, focus and
 * closing ask the running shell instead and hand the result to an answer callback. What the shell
 * cannot do fails with a text, while a few operations give null or an empty list.
 */
#include "shell/plugins.h"

#include "shell/plugin_ops.h"

namespace jorv::shell {

using namespace ops;

namespace {

// Finds the window that the arguments name, or "main" without a label. The label must be in the
// configuration and has_window must hold for it as well, so a configured window that the shell
// does not have counts as not found. The caller gets its own copy of the spec.
std::expected<WindowSpec, std::string> window_spec(const AppHandle& handle, const Json& args) {
  std::string label = string_or(args, "label", "main");
  // shell() has to be tested before it is used; each operation below does so itself or through
  // this function.
  if (!handle.shell()) return std::unexpected("the shell is not running");
  for (const WindowSpec& spec : handle.shell()->spec().windows) {
    if (spec.label == label && handle.shell()->has_window(label)) return spec;
  }
  return std::unexpected("window not found");
}

}  // namespace

std::vector<Plugin> window_plugins() {
  Plugin window;
  window.name = "window";
  // Wraps a reader into an operation that looks up the window, passes on the lookup's error, or
  // answers with what the reader gives. The reader is captured by value because the operation
  // outlives this function. Readers that ignore the spec go through here too, so a wrong label
  // fails instead of getting a constant.
  auto spec_value = [](std::function<Json(const WindowSpec&)> read) {
    return sync_op([read](const AppHandle& handle, const Json& args) -> Reply {
      auto spec = window_spec(handle, args);
      if (!spec) return std::unexpected(spec.error());
      return read(*spec);
    });
  };
  window.operations["title"] = spec_value([](const WindowSpec& w) { return w.title; });
  window.operations["is_resizable"] = spec_value([](const WindowSpec& w) { return w.resizable; });
  window.operations["is_maximizable"] =
      spec_value([](const WindowSpec& w) { return w.maximizable; });
  window.operations["is_minimizable"] =
      spec_value([](const WindowSpec& w) { return w.minimizable; });
  window.operations["is_closable"] = spec_value([](const WindowSpec& w) { return w.closable; });
  window.operations["is_decorated"] = spec_value([](const WindowSpec& w) { return w.decorations; });
  window.operations["is_always_on_top"] =
      spec_value([](const WindowSpec& w) { return w.always_on_top; });
  // The shell neither maximises, minimises nor fills the screen with a window, and never disables
  // one; a window that cannot be resized keeps its configured size, in logical pixels at scale 1.
  window.operations["is_enabled"] = spec_value([](const WindowSpec&) { return true; });
  window.operations["is_maximized"] = spec_value([](const WindowSpec&) { return false; });
  window.operations["is_minimized"] = spec_value([](const WindowSpec&) { return false; });
  window.operations["is_fullscreen"] = spec_value([](const WindowSpec&) { return false; });
  window.operations["scale_factor"] = spec_value([](const WindowSpec&) { return 1.0; });
  window.operations["theme"] = spec_value([](const WindowSpec&) { return Json(); });
  // The same configured size serves as inner size, outer size and web view size; nothing is added
  // for a frame.
  auto size = [](const WindowSpec& w) { return Json{{"width", w.width}, {"height", w.height}}; };
  window.operations["inner_size"] = spec_value(size);
  window.operations["outer_size"] = spec_value(size);
  // Makes an operation that fails in every case, but looks up the window first, so a wrong label
  // or a stopped shell is reported ahead of the missing feature. Only the pointer is captured, so
  // the text must live as long as the operation, as string literals do.
  auto unknown = [](const char* what) {
    return sync_op([what](const AppHandle& handle, const Json& args) -> Reply {
      auto spec = window_spec(handle, args);
      if (!spec) return std::unexpected(spec.error());
      return std::unexpected(std::string(what) + " is not known to this shell");
    });
  };
  window.operations["inner_position"] = unknown("the window's position");
  window.operations["outer_position"] = unknown("the window's position");
  window.operations["cursor_position"] = unknown("the cursor's position");
  window.operations["start_dragging"] = unknown("dragging a window");
  // No monitor is known: the page's API reads "none" for these.
  window.operations["available_monitors"] =
      spec_value([](const WindowSpec&) { return Json::array(); });
  for (const char* name : {"current_monitor", "primary_monitor", "monitor_from_point"}) {
    window.operations[name] = spec_value([](const WindowSpec&) { return Json(); });
  }
  window.operations["internal_toggle_maximize"] =
      sync_op([](const AppHandle& handle, const Json& args) -> Reply {
        auto spec = window_spec(handle, args);
        if (!spec) return std::unexpected(spec.error());
        // Answering null here would tell the page that the toggle had worked.
        if (spec->maximizable) return std::unexpected("maximising is not known to this shell");
        return Json();  // not maximizable: the toggle does nothing, as the title bar's
      });
  // The page fills the whole window, so the window's own background never shows.
  window.operations["set_background_color"] = spec_value([](const WindowSpec&) { return Json(); });
  // Lists labels in the order of the configuration and ignores the arguments. The list is empty,
  // not an error, when the shell has none of the configured windows.
  window.operations["get_all_windows"] = sync_op([](const AppHandle& handle, const Json&) -> Reply {
    if (!handle.shell()) return std::unexpected("the shell is not running");
    Json labels = Json::array();
    for (const WindowSpec& spec : handle.shell()->spec().windows) {
      if (handle.shell()->has_window(spec.label)) labels.push_back(spec.label);
    }
    return labels;
  });
  // Reads live state and takes the callback itself instead of going through sync_op. There is no
  // window_spec lookup: window_is_visible gets the label as it is, and its error is passed on.
  // Each path must call answer exactly once.
  window.operations["is_visible"] = [](const AppHandle& handle, const nlohmann::json& args,
                                       Answer answer) {
    if (!handle.shell()) return answer(std::unexpected("the shell is not running"));
    auto visible = handle.shell()->window_is_visible(string_or(args, "label", "main"));
    // The callback takes JSON as text, not a Json value as the sync_op operations return.
    answer(visible ? CallResult(json_text(*visible)) : std::unexpected(visible.error()));
  };
  window.operations["is_focused"] = [](const AppHandle& handle, const nlohmann::json& args,
                                       Answer answer) {
    if (!handle.shell()) return answer(std::unexpected("the shell is not running"));
    auto focused = handle.shell()->window_is_focused(string_or(args, "label", "main"));
    answer(focused ? CallResult(json_text(*focused)) : std::unexpected(focused.error()));
  };
  // Closing from the page hides the window at most; nothing here destroys it.
  window.operations["close"] = [](const AppHandle& handle, const nlohmann::json& args,
                                  Answer answer) {
    if (!handle.shell()) return answer(std::unexpected("the shell is not running"));
    // A close from the page is a close request like the title bar's: the program decides.
    std::string label = string_or(args, "label", "main");
    // Tested up front because the answer at the end is null whatever the event's outcome, so a
    // wrong label would look like a success.
    if (!handle.shell()->has_window(label)) return answer(std::unexpected("window not found"));
    // A true result lets the close go ahead and the window is hidden; on false it is left as it
    // is. The page gets null both times and can ask is_visible to tell them apart.
    if (handle.shell()->deliver_window_event(label, WindowEvent::Kind::close_requested)) {
      handle.shell()->window_hide(label);
    }
    answer(std::string("null"));
  };

  // Each window shows one web view of the same label that fills it.
  Plugin webview;
  webview.name = "webview";
  webview.operations["get_all_webviews"] =
      sync_op([](const AppHandle& handle, const Json&) -> Reply {
        if (!handle.shell()) return std::unexpected("the shell is not running");
        Json views = Json::array();
        for (const WindowSpec& spec : handle.shell()->spec().windows) {
          // The same filter as in get_all_windows, so both lists name the same windows in the same
          // order.
          if (!handle.shell()->has_window(spec.label)) continue;
          views.push_back({{"label", spec.label}, {"windowLabel", spec.label}});
        }
        return views;
      });
  webview.operations["webview_position"] = spec_value([](const WindowSpec&) {
    return Json{{"x", 0}, {"y", 0}};
  });
  webview.operations["webview_size"] = spec_value(size);
  webview.operations["internal_toggle_devtools"] = unknown("the developer tools");

  // Filled by push_back because an initializer list would copy both plugins: its elements are
  // const and cannot be moved from.
  std::vector<Plugin> plugins;
  plugins.push_back(std::move(window));
  plugins.push_back(std::move(webview));
  return plugins;
}

}  // namespace jorv::shell
