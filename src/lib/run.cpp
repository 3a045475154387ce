/*
 * Assembles the program and runs it. The shell backend first receives its plug-ins, setup step,
 * window handler and command handler; then the configuration is built on a helper thread, turned
 * into an `AppSpec` and passed to `run`, which blocks until the program quits. The configuration
 * is one shared, constant object that the spec's page and permission callbacks keep alive. If
 * building it or running the loop fails, the process ends with status 101.
 */
#include "lib/run.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "config/build_context.h"
#include "config/embedded_assets.h"
#include "lib/command_runtime.h"
#include "lib/dispatch.h"
#include "lib/handlers.h"
#include "lib/setup_app.h"
#include "lib/updater_plugin.h"
#include "shell/backend.h"
#include "shell/plugins.h"
#include "shell/single_instance.h"
#include "shell/store.h"
#include "ws/ws.h"

namespace jorv::lib {

namespace {

constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

// `std::exit` does not unwind the stack, so locals of the callers, such as the command runtime in
// `run`, are not destroyed on this path.
[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  std::exit(101);
}

// Lives on the stack of `build_context` and is filled by the thread through a pointer. Only the
// join makes it sound to read `context` or to let the object go.
struct ConfigThread {
  std::optional<config::BuildContext> context;
};

void* build_config(void* arg) {
  auto* state = static_cast<ConfigThread*>(arg);
  // An exception that left a thread's start function would terminate the process, so none may pass
  // this point.
  try {
    state->context = config::inner(config::embedded_asset_index());
  } catch (...) {
    // An empty context tells the waiting start-up that the constructor failed.
  }
  return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
std::shared_ptr<const config::BuildContext> build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackSize);
  ConfigThread state;
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_config, &state);
  pthread_attr_destroy(&attr);
  // The pthread functions return their error number instead of setting `errno`, so `err` itself is
  // what gets described; a value of 11, for example, ends the message with "(os error 11)".
  if (err != 0) {
    fatal("unable to create thread with 8MiB stack: " + std::string(std::strerror(err)) +
          " (os error " + std::to_string(err) + ")");
  }
  pthread_setname_np(thread, "create-config");
  pthread_join(thread, nullptr);
  if (!state.context) {
    std::cerr << "the generated configuration failed during creation" << std::endl;
    std::exit(101);
  }
  // Moves the result out of the local state into shared, constant ownership, which lets the
  // callbacks in `app_spec` use it without copying it.
  return std::make_shared<const config::BuildContext>(std::move(*state.context));
}

shell::WindowSpec window_spec(const config::WindowSettings& w) {
  shell::WindowSpec spec;
  spec.label = w.label;
  spec.url = w.url.value;
  spec.title = w.title;
  spec.width = w.width;
  spec.height = w.height;
  spec.resizable = w.resizable;
  spec.maximizable = w.maximizable;
  spec.minimizable = w.minimizable;
  spec.closable = w.closable;
  spec.always_on_top = w.alwaysOnTop;
  spec.hidden_title = w.hiddenTitle;
  spec.decorations = w.decorations;
  spec.visible = w.visible;
  spec.focus = w.focus;
  return spec;
}

shell::AppSpec app_spec(std::shared_ptr<const config::BuildContext> context) {
  shell::AppSpec spec;
  spec.product_name = context->package.name;
  spec.version = config::to_string(context->package.version);
  spec.identifier = context->config.identifier;
  spec.window_icon = {context->default_window_icon.width, context->default_window_icon.height,
                      context->default_window_icon.rgba};
  for (const config::WindowSettings& w : context->config.app.windows) {
    // A window whose `create` is false stays out of the spec.
    if (w.create) spec.windows.push_back(window_spec(w));
  }
  // Keyed by plug-in name: the updater's `init` looks up its own settings here under "updater".
  for (const auto& [name, settings] : context->config.plugins)
    spec.plugin_settings[name] = settings;
  // Captures the pointer by value, as `admit` does below, so the assets and grants exist for as
  // long as the shell holds the callbacks, whatever happens to the caller's copy.
  spec.serve = [context](std::string_view path) {
    config::AppResponse response =
        config::serve_app_request(context->assets, context->config.app.security.csp, path);
    return shell::PageResponse{std::move(response.body), std::move(response.content_type),
                               std::move(response.content_security_policy)};
  };
  spec.admit = [context](std::string_view name, const shell::Caller& caller,
                         const nlohmann::json& args) -> shell::Result {
    // The single window label fills both of the last two members of `ShellCaller`.
    return config::admit_shell_call(
        context->authority.grants, name,
        config::ShellCaller{caller.page_url, caller.window_label, caller.window_label}, args);
  };
  return spec;
}

}  // namespace

// A start turned away by this program as it quits waits for it longer than the bridge holds it.
static_assert(shell::kEndingWait > ws::kQuitWait);

int run(int argc, char** argv) {
  std::unique_ptr<shell::Shell> shell =
      shell::create_backend(std::vector<std::string>(argv, argv + argc));

  // The facilities, in the shell's plug-in order.
  shell->add_plugin(shell::single_instance_plugin(handle_second_instance));
  shell->add_plugin(updater_plugin());
  shell->add_plugin(shell::process_plugin());
  shell->add_plugin(shell::store_plugin());
  shell->add_plugin(shell::opener_plugin(shell::system_opener()));
  shell->add_plugin(shell::http_plugin());
  shell->add_plugin(shell::launch_at_login_plugin(shell::platform_launch_at_login(
      {std::string(kProductName), shell::current_executable(), {std::string(kAutostartArg)}})));
  for (shell::Plugin& core : shell::core_plugins()) shell->add_plugin(std::move(core));

  // Task commands run here; it lives as long as the loop.
  CommandRuntime runtime;
  shell->set_setup([](const shell::AppHandle& app) {
    // Blocks the quitting thread while the bridge's file work ends, at most `ws::kQuitWait`. Added
    // here, after the plug-ins' quit hooks, so that the single-instance listener turns new starts
    // away before this wait rather than after it.
    if (app.shell()) {
      // The deadline is computed when the hook runs, not when it is added, so the wait is counted
      // from the moment of quitting.
      app.shell()->add_quit_hook(
          [] { ws::settle_server(std::chrono::steady_clock::now() + ws::kQuitWait); });
    }
    return setup_app(app, ws::spawn_server);
  });
  shell->set_window_event_handler(handle_window_event);
  // Holding the runtime by reference works because the loop ends before `runtime` leaves scope. A
  // false result means the name is unknown and `answer` has not been called.
  shell->set_command_handler([&runtime](const shell::AppHandle& app, shell::PageCall& call) {
    return dispatch_command(app, runtime, CommandCall{call.name, call.args, call.answer});
  });

  // Needed whole before `app_spec` can read it; a failure here ends the process before the loop
  // starts.
  std::shared_ptr<const config::BuildContext> context = build_context();
  auto status = shell->run(app_spec(context));
  if (!status)
    fatal("error while running " + std::string(kProductName) + " application: " + status.error());
  return *status;
}

}  // namespace jorv::lib
