/*
 * Builds plug-ins that connect the page and the program to single-instance handling, process
 * control, the URL opener, launch at login and the application's own details, and gathers the core
 * set. Each function fills a Plugin with closures that keep their own copy of the facility they
 * serve. Shell::run calls `init` before the event loop exists; Shell::handle_page_call reaches the
 * operations later. A success without a value is answered with the JSON text `null`, a failure
 * with its rejection text.
 */
#include "shell/plugins.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "shell/plugin_ops.h"
#include "shell/single_instance.h"

namespace jorv::shell {

using namespace ops;

namespace {

// Gives an empty string when the directory cannot be read, for example because it was removed, so
// that a start does not fail over it.
std::string working_directory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The shell's own version, as "plugin:app|shell_version" reports it.
constexpr char kShellVersion[] = "1.0.0";

}  // namespace

// The work happens in `init`, in registration order: when this start hands over to a running
// instance, the plug-ins registered before this one have already been initialised.
Plugin single_instance_plugin(SecondInstanceFn on_second) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.init = [on_second](const AppHandle& app) -> Result {
    Shell* shell = app.shell();
    SecondLaunch self{shell ? shell->args() : std::vector<std::string>{}, working_directory()};
    // The callback runs on the listener's thread long after `init` has returned, so it captures a
    // handle of its own instead of the reference parameter.
    AppHandle handle = app;
    // A start with the runtime folder and one without it (su, ssh) look in each other's place.
    auto paths = single_instance_socket_paths(app.identifier());
    if (!paths) return std::unexpected(paths.error());
    auto outcome = acquire_single_instance(*paths, self, [handle, on_second](SecondLaunch launch) {
      if (on_second) on_second(handle, std::move(launch.args), std::move(launch.cwd));
    });
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->handed_over) {
      // The running instance has the arguments; this start ends before any window exists.
      std::cout.flush();
      // Exits from inside `init`, so Shell::run never reaches its loop and none of the hooks below
      // is registered.
      std::exit(0);
    }
    if (shell) {
      // Both hooks need the listener, and std::function requires copyable captures, so ownership
      // is shared between them.
      std::shared_ptr<SingleInstanceListener> listener = std::move(outcome->listener);
      // Once quitting is asked for, a start that the listener took would be dropped with the
      // program's last moments: it is refused then, waits until the socket and locks are let go
      // at the very end, and runs as the next instance, never beside this one.
      shell->add_quit_hook([listener] { listener->refuse(); });
      // Shell::restart runs this hook too, before it replaces the process, so the new program does
      // not find its predecessor's listener in place.
      shell->add_exit_hook([listener] { listener->close(); });
    }
    return {};
  };
  return plugin;
}

Plugin process_plugin() {
  Plugin plugin;
  plugin.name = "process";
  plugin.operations["exit"] = [](const AppHandle& app, const nlohmann::json& args, Answer answer) {
    int code = 0;
    // A missing or non-integer `code` leaves the status at 0 instead of rejecting the call.
    if (auto given = args.find("code"); given != args.end() && given->is_number_integer()) {
      code = given->get<int>();
    }
    // Answered before the exit, because ending the loop may leave no chance to deliver the reply
    // to the page.
    answer(std::string("null"));
    if (app.shell()) app.shell()->exit(code);
  };
  plugin.operations["restart"] = [](const AppHandle& app, const nlohmann::json&, Answer answer) {
    if (!app.shell()) return answer(std::unexpected("the shell is not running"));
    // On success the process image is replaced and this call does not return, so the page gets no
    // answer to a restart that worked.
    auto restarted = app.shell()->restart();
    // Only a failed restart comes back here.
    answer(std::unexpected(restarted.error()));
  };
  return plugin;
}

Plugin opener_plugin(Opener opener) {
  Plugin plugin;
  plugin.name = "opener";
  plugin.init = [opener](const AppHandle& app) -> Result {
    // Hands the same facility to the program's own code, which reads it from the shell; this
    // happens before any window or setup step.
    if (app.shell()) app.shell()->opener = opener;
    return {};
  };
  plugin.operations["open_url"] = [opener](const AppHandle&, const nlohmann::json& args,
                                           Answer answer) {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      return answer(std::unexpected("missing or invalid argument `url`"));
    }
    std::optional<std::string> with;
    // `with` is optional: a value that is not a string counts as absent, unlike `url`, whose type
    // is checked strictly.
    if (auto given = args.find("with"); given != args.end() && given->is_string()) {
      with = given->get<std::string>();
    }
    auto opened = opener.open_url(url->get<std::string>(), with);
    answer(opened ? CallResult(std::string("null")) : std::unexpected(opened.error()));
  };
  plugin.operations["reveal_item_in_dir"] = [opener](const AppHandle&, const nlohmann::json& args,
                                                     Answer answer) {
    auto path = args.find("path");
    if (path == args.end() || !path->is_string()) {
      return answer(std::unexpected("missing or invalid argument `path`"));
    }
    auto shown = opener.reveal_item_in_dir(path->get<std::string>());
    answer(shown ? CallResult(std::string("null")) : std::unexpected(shown.error()));
  };
  return plugin;
}

// With no operations, a call such as `plugin:http|fetch` that passes admission is rejected with
// `Command fetch not found`, where an unregistered name would give `plugin http not found`.
Plugin http_plugin() {
  Plugin plugin;
  plugin.name = "http";
  return plugin;
}

Plugin launch_at_login_plugin(LaunchAtLogin facility) {
  Plugin plugin;
  plugin.name = "autostart";
  plugin.init = [facility](const AppHandle& app) -> Result {
    if (app.shell()) app.shell()->launch_at_login = facility;
    return {};
  };
  // Shared by enable and disable, whose results carry no value on success.
  auto done = [](Result result, const Answer& answer) {
    answer(result ? CallResult(std::string("null")) : std::unexpected(result.error()));
  };
  plugin.operations["enable"] = [facility, done](const AppHandle&, const nlohmann::json&,
                                                 Answer answer) {
    done(facility.enable(), answer);
  };
  plugin.operations["disable"] = [facility, done](const AppHandle&, const nlohmann::json&,
                                                  Answer answer) {
    done(facility.disable(), answer);
  };
  plugin.operations["is_enabled"] = [facility](const AppHandle&, const nlohmann::json&,
                                               Answer answer) {
    auto enabled = facility.is_enabled();
    answer(enabled ? CallResult(json_text(*enabled)) : std::unexpected(enabled.error()));
  };
  return plugin;
}

std::vector<Plugin> core_plugins() {
  Plugin app;
  app.name = "app";
  // Makes one operation per text field of the specification. The field is read when the page
  // calls, not when the plug-in is built, since Shell::run stores the specification only later.
  auto spec_text = [](std::string AppSpec::*member) {
    return [member](const AppHandle& handle, const nlohmann::json&, Answer answer) {
      if (!handle.shell()) return answer(std::unexpected("the shell is not running"));
      answer(json_text(handle.shell()->spec().*member));
    };
  };
  app.operations["name"] = spec_text(&AppSpec::product_name);
  app.operations["version"] = spec_text(&AppSpec::version);
  app.operations["identifier"] = spec_text(&AppSpec::identifier);
  app.operations["shell_version"] = [](const AppHandle&, const nlohmann::json&, Answer answer) {
    answer(json_text(kShellVersion));
  };
  app.operations["bundle_type"] = [](const AppHandle&, const nlohmann::json&, Answer answer) {
    answer(std::string("null"));
  };
  // Both names are accepted and answered with `null`, with no other effect, so a page that calls
  // them gets no rejection.
  for (const char* name : {"register_listener", "remove_listener"}) {
    app.operations[name] = [](const AppHandle&, const nlohmann::json&, Answer answer) {
      answer(std::string("null"));
    };
  }

  std::vector<Plugin> plugins;
  plugins.push_back(std::move(app));
  plugins.push_back(event_plugin());
  // Moves each plug-in out of the temporary vector, which lives until the loop ends.
  for (Plugin& p : window_plugins()) plugins.push_back(std::move(p));
  for (Plugin& p : page_resource_plugins()) plugins.push_back(std::move(p));
  plugins.push_back(path_plugin());
  return plugins;
}

}  // namespace jorv::shell
