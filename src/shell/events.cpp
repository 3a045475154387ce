/*
 * Keeps the table of listeners and works out who receives an event. A page's JSON target is parsed
 * and stored with its handler number; on an emit, `deliveries` picks the matching listeners, and
 * each delivery becomes a script for the page to run. One mutex guards the table, and deliveries
 * are copies, so they can be used after it is released.
 */
#include "shell/events.h"

#include <algorithm>
#include <utility>

namespace jorv::shell {

std::expected<EventTarget, std::string> parse_event_target(const nlohmann::json& target) {
  static const std::pair<const char*, EventTarget::Kind> kKinds[] = {
      {"Any", EventTarget::Kind::any},         {"AnyLabel", EventTarget::Kind::any_label},
      {"App", EventTarget::Kind::app},         {"Window", EventTarget::Kind::window},
      {"Webview", EventTarget::Kind::webview}, {"WebviewWindow", EventTarget::Kind::webview_window},
  };
  if (!target.is_object()) return std::unexpected(std::string("invalid argument `target`"));
  auto kind = target.find("kind");
  if (kind == target.end() || !kind->is_string()) {
    return std::unexpected(std::string("invalid argument `target`"));
  }
  // The kind is compared exactly, so `window` in lower case is unknown.
  auto known = std::find_if(std::begin(kKinds), std::end(kKinds),
                            [&](const auto& entry) { return *kind == entry.first; });
  if (known == std::end(kKinds)) {
    return std::unexpected("unknown event target kind `" + kind->get<std::string>() + "`");
  }
  EventTarget parsed{known->second, {}};
  // These two kinds need no label, and one that was sent is ignored.
  if (parsed.kind == EventTarget::Kind::any || parsed.kind == EventTarget::Kind::app) return parsed;
  auto label = target.find("label");
  if (label == target.end() || !label->is_string()) {
    return std::unexpected(std::string("the event target needs a `label`"));
  }
  parsed.label = label->get<std::string>();
  return parsed;
}

bool event_target_matches(const EventTarget& emitted, const EventTarget& listening) {
  using Kind = EventTarget::Kind;
  if (emitted.kind == Kind::any || listening.kind == Kind::any) return true;
  if (emitted.kind == Kind::app || listening.kind == Kind::app) {
    return emitted.kind == listening.kind;
  }
  // Between the labelled kinds only the label counts: an event for window `main` also reaches a
  // listener on web view `main`.
  return emitted.label == listening.label;
}

std::expected<std::uint64_t, std::string> EventListeners::listen(std::string webview,
                                                                 std::string event,
                                                                 EventTarget target,
                                                                 std::uint64_t handler) {
  // Refused before a number is drawn, so a failed call uses up no id.
  if (event.empty()) return std::unexpected(std::string("the event name is empty"));
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(webview), std::move(event), std::move(target), handler});
  return id;
}

void EventListeners::unlisten(std::string_view webview, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) {
    // All three must agree, so a page that passes another page's listener id removes nothing.
    return l.id == id && l.event == event && l.webview == webview;
  });
}

void EventListeners::forget(std::string_view webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview; });
}

std::vector<EventDelivery> EventListeners::deliveries(const EventTarget& target,
                                                      std::string_view event,
                                                      const nlohmann::json& payload) const {
  std::vector<EventDelivery> out;
  std::lock_guard lock(mutex_);
  for (const Listener& l : listeners_) {
    // The event name must be equal, with no patterns, and each match gets its own copy of the
    // payload.
    if (l.event != event || !event_target_matches(target, l.target)) continue;
    out.push_back({l.webview, l.event, l.id, l.handler, payload});
  }
  return out;
}

std::string event_delivery_script(const EventDelivery& delivery) {
  nlohmann::json message = {{"event", delivery.event},
                            {"id", delivery.id},
                            {"handler", delivery.handler},
                            {"payload", delivery.payload}};
  // The guard makes the script do nothing in a page that lacks the object. Invalid UTF-8 in the
  // message is replaced, where the default handling would throw.
  return "window.__JORV_IPC__ && window.__JORV_IPC__.dispatch(" +
         message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

}  // namespace jorv::shell
