/*
 * Answers a page's requests to emit events and to add or remove listeners. Each operation checks
 * its JSON arguments, calls the shell or its listener table, and turns a failure into an error
 * reply. The two emitting operations share one path and differ only in the target, while the
 * listening ones also take the caller, whose window label says whose listener is meant.
 */
#include "shell/plugin_ops.h"
#include "shell/plugins.h"

namespace jorv::shell {

using namespace ops;

namespace {

// The page's callback number or a listener's id.
std::expected<std::uint64_t, std::string> number_arg(const Json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !is_count(*found)) {
    return std::unexpected("missing or invalid argument `" + std::string(key) + "`");
  }
  return found->get<std::uint64_t>();
}

// An event may come without a payload, which then becomes JSON null. The check must come first, as
// indexing a constant object with a missing key is undefined.
Json payload_of(const Json& args) { return args.contains("payload") ? args["payload"] : Json(); }

Reply emit_to(const AppHandle& handle, const EventTarget& target, const Json& args) {
  auto name = string_arg(args, "event");
  if (!name) return std::unexpected(name.error());
  if (!handle.shell()) return std::unexpected("the shell is not running");
  auto sent = handle.shell()->emit_to(target, *name, payload_of(args));
  if (!sent) return std::unexpected(sent.error());
  return Json();
}

}  // namespace

// Listeners belong to the web view that added them (its label is its window's), so a page hears
// only what it asked for and can remove only its own.
Plugin event_plugin() {
  Plugin event;
  event.name = "event";
  event.operations["emit"] = sync_op([](const AppHandle& handle, const Json& args) -> Reply {
    return emit_to(handle, EventTarget::any(), args);
  });
  event.operations["emit_to"] = sync_op([](const AppHandle& handle, const Json& args) -> Reply {
    // A missing target becomes null, which the parser refuses because it is not an object.
    auto target = parse_event_target(args.value("target", Json()));
    if (!target) return std::unexpected(target.error());
    return emit_to(handle, *target, args);
  });
  event.caller_operations["listen"] = [](const AppHandle& handle, const Caller& caller,
                                         const Json& args, Answer answer) {
    // Gathers all the early returns into one reply, so that `answer` is used in a single place.
    auto run = [&]() -> Reply {
      auto name = string_arg(args, "event");
      if (!name) return std::unexpected(name.error());
      auto target = parse_event_target(args.value("target", Json()));
      if (!target) return std::unexpected(target.error());
      auto handler = number_arg(args, "handler");
      if (!handler) return std::unexpected(handler.error());
      if (!handle.shell()) return std::unexpected("the shell is not running");
      auto id = handle.shell()->event_listeners().listen(caller.window_label, *name,
                                                         std::move(*target), *handler);
      if (!id) return std::unexpected(id.error());
      return *id;
    };
    reply(answer, run());
  };
  event.caller_operations["unlisten"] = [](const AppHandle& handle, const Caller& caller,
                                           const Json& args, Answer answer) {
    auto run = [&]() -> Reply {
      auto name = string_arg(args, "event");
      if (!name) return std::unexpected(name.error());
      auto id = number_arg(args, "eventId");
      if (!id) return std::unexpected(id.error());
      if (!handle.shell()) return std::unexpected("the shell is not running");
      // An id that matches none of the caller's listeners removes nothing, and the page still gets
      // a plain success.
      handle.shell()->event_listeners().unlisten(caller.window_label, *name, *id);
      return Json();
    };
    reply(answer, run());
  };
  return event;
}

}  // namespace jorv::shell
