#pragma once
// Events to the page: which web views listen for which event, and which of them an emission
// reaches. A page adds a listener with "plugin:event|listen" and removes it with
// "plugin:event|unlisten"; an event is delivered only to the web views that hold a matching
// listener, each delivery naming the page callback ("handler") that the page gave.
//
// Thread safety: every member locks; emissions may come from any thread.

#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::shell {

// The events the shell itself sends for a window gaining and losing the keyboard focus, to the
// window of that label, with a null payload.
inline constexpr char kFocusGainedEvent[] = "jorv://focus-gained";
inline constexpr char kFocusLostEvent[] = "jorv://focus-lost";

// Where an emission goes, or what a listener hears: every target, the application, or the window
// or web view of one label. Each window shows one web view of its own label, so window and web-view
// targets of the same label meet.
struct EventTarget {
  enum class Kind { any, any_label, app, window, webview, webview_window };
  Kind kind = Kind::any;
  std::string label;

  static EventTarget any() { return {}; }
  static EventTarget window(std::string label) { return {Kind::window, std::move(label)}; }
};

// The page's form: {"kind": "Any"}, {"kind": "App"}, or {"kind": "Window" | "Webview" |
// "WebviewWindow" | "AnyLabel", "label": "..."}.
std::expected<EventTarget, std::string> parse_event_target(const nlohmann::json& target);

// True when an emission to `emitted` reaches a listener for `listening`.
bool event_target_matches(const EventTarget& emitted, const EventTarget& listening);

// What the page receives for one listener.
struct EventDelivery {
  std::string webview;
  std::string event;
  std::uint64_t id = 0;       // the listener's id, as "plugin:event|listen" answered it
  std::uint64_t handler = 0;  // the page callback's number
  nlohmann::json payload;
};

class EventListeners {
 public:
  // Adds a listener of `webview`; gives its id.
  std::expected<std::uint64_t, std::string> listen(std::string webview, std::string event,
                                                   EventTarget target, std::uint64_t handler);
  // Removes the listener with this id and event name if `webview` added it; nothing otherwise.
  void unlisten(std::string_view webview, std::string_view event, std::uint64_t id);
  // Drops every listener of `webview`: its page was replaced and its callbacks are gone.
  void forget(std::string_view webview);
  // The deliveries of one emission, in the order the listeners were added.
  std::vector<EventDelivery> deliveries(const EventTarget& target, std::string_view event,
                                        const nlohmann::json& payload) const;

 private:
  struct Listener {
    std::uint64_t id;
    std::string webview;
    std::string event;
    EventTarget target;
    std::uint64_t handler;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Listener> listeners_;
};

// The script that hands one delivery to the page's bridge in its web view.
std::string event_delivery_script(const EventDelivery& delivery);

}  // namespace jorv::shell
