/*
 * Implements the part of the shell that does not depend on a backend: start-up, routing of page
 * calls, event delivery and the steps of ending. `run` stores the specification, initialises the
 * plug-ins and enters the backend's loop, which calls `ready` to create the windows and run the
 * setup step. Page calls pass an origin check and the admission check before a plug-in or the
 * command handler sees them. Quit and exit hooks share one mutex and run outside it.
 */
#include "shell/shell.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include "shell/ending_signals.h"
#include "support/fs/descriptors.h"
#include "support/fs/fs.h"

namespace jorv::shell {

namespace {

// Guarantees one answer per call: a second answer is dropped, and a call whose answer is never
// given (a handler that lost it) is rejected when the last copy goes away.
class AnswerOnce {
 public:
  explicit AnswerOnce(Answer answer) : answer_(std::move(answer)) {}
  ~AnswerOnce() {
    // The exchange is atomic, so when two threads answer at once exactly one of them sees false
    // and gets through.
    if (!answered_.exchange(true))
      answer_(std::unexpected("the call was dropped without an answer"));
  }
  void operator()(CallResult result) {
    if (!answered_.exchange(true)) answer_(std::move(result));
  }

 private:
  Answer answer_;
  std::atomic<bool> answered_{false};
};

Answer answer_once(Answer answer) {
  // Copies of the returned function share this one object, so they share its flag, and its
  // destructor runs only when the last copy is gone.
  auto once = std::make_shared<AnswerOnce>(std::move(answer));
  return [once](CallResult result) { (*once)(std::move(result)); };
}

constexpr std::string_view kPluginPrefix = "plugin:";

// The page that the app scheme serves; only it may use the command channel.
bool is_app_page(std::string_view url) {
  constexpr std::string_view kOrigin = "app://localhost";
  // The character after the origin must be a slash; a bare prefix test would also accept a longer
  // host such as `localhostx`.
  return url.starts_with(kOrigin) && (url.size() == kOrigin.size() || url[kOrigin.size()] == '/');
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw on it.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  // The check holds for this moment only. The Window keeps a plain pointer to the shell and must
  // not outlive it.
  if (shell_ == nullptr || !shell_->has_window(label)) return std::nullopt;
  return Window(shell_, std::string(label));
}

Shell::Shell(std::vector<std::string> args) : args_(std::move(args)) {}

Shell::~Shell() = default;

void Shell::add_plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); }
void Shell::set_setup(SetupFn setup) { setup_ = std::move(setup); }
void Shell::set_window_event_handler(WindowEventFn handler) {
  window_event_handler_ = std::move(handler);
}
void Shell::set_command_handler(CommandFn handler) { command_handler_ = std::move(handler); }

AppHandle Shell::handle() { return AppHandle(this, spec_.identifier); }

std::expected<int, std::string> Shell::run(AppSpec spec) {
  // Stored before the handle is made, because the handle takes its identifier from here.
  spec_ = std::move(spec);
  AppHandle app = handle();
  for (const Plugin& plugin : plugins_) {
    if (!plugin.init) continue;
    // The first failure ends the start: later plug-ins are not initialised and the loop is not
    // entered.
    if (auto done = plugin.init(app); !done) {
      return std::unexpected("failed to initialise plugin `" + plugin.name + "`: " + done.error());
    }
  }
  return run_loop();
}

Result Shell::ready() {
  // Windows come before the setup step so that setup can find them by label.
  for (const WindowSpec& window : spec_.windows) {
    if (auto made = create_window(window); !made) {
      return std::unexpected("Failed to setup app: " + made.error());
    }
  }
  if (setup_) {
    if (auto done = setup_(handle()); !done) {
      return std::unexpected("Failed to setup app: error encountered during setup hook: " +
                             done.error());
    }
  }
  return {};
}

void Shell::handle_page_call(PageCall call) {
  // Wrapped before anything else, so that each path below, an exception included, gives one
  // answer.
  call.answer = answer_once(std::move(call.answer));
  // A copy of its own, since the command handler receives `call` by reference and may move the
  // answer out of it.
  Answer answer = call.answer;
  AppHandle app = handle();
  try {
    // A page from anywhere else (the window followed a link) must not reach the native side.
    if (!is_app_page(call.caller.page_url)) {
      return answer(std::unexpected("calls are accepted from the application's own page only"));
    }
    if (spec_.admit) {
      if (auto admitted = spec_.admit(call.name, call.caller, call.args); !admitted) {
        return answer(std::unexpected(admitted.error()));
      }
    }
    std::string_view name = call.name;
    if (name.starts_with(kPluginPrefix)) {
      name.remove_prefix(kPluginPrefix.size());
      std::size_t bar = name.find('|');
      // For `plugin:path|join` this is `path` and the operation is `join`. Without a bar it is the
      // whole rest, and the loop below leaves with `plugin path not found`.
      std::string_view plugin_name = name.substr(0, bar);
      for (const Plugin& plugin : plugins_) {
        if (plugin.name != plugin_name) continue;
        if (bar == std::string_view::npos) break;
        std::string_view operation_name = name.substr(bar + 1);
        // Plain operations are searched first, so a name present in both maps never reaches the
        // caller-aware one.
        if (auto operation = plugin.operations.find(operation_name);
            operation != plugin.operations.end()) {
          return operation->second(app, call.args, answer);
        }
        if (auto operation = plugin.caller_operations.find(operation_name);
            operation != plugin.caller_operations.end()) {
          return operation->second(app, call.caller, call.args, answer);
        }
        return answer(std::unexpected("Command " + std::string(operation_name) + " not found"));
      }
      return answer(std::unexpected("plugin " + std::string(plugin_name) + " not found"));
    }
    if (!command_handler_ || !command_handler_(app, call)) {
      answer(std::unexpected("Command " + call.name + " not found"));
    }
  } catch (const std::exception& e) {
    // If the handler had already answered before it threw, AnswerOnce drops this rejection.
    answer(std::unexpected(std::string(e.what())));
  }
}

bool Shell::deliver_window_event(const std::string& label, WindowEvent::Kind kind) {
  WindowEvent event;
  event.kind = kind;
  // The handler gets the event by reference; its prevent_close() is what the return value reports.
  if (window_event_handler_) window_event_handler_(Window(this, label), event);
  // The shell's own focus events go straight to the listeners, not through a backend's record of
  // what the program emitted.
  if (kind == WindowEvent::Kind::focused || kind == WindowEvent::Kind::unfocused) {
    (void)Shell::emit_to(EventTarget::window(label),
                         kind == WindowEvent::Kind::focused ? kFocusGainedEvent : kFocusLostEvent,
                         nullptr);
  }
  return !event.close_prevented();
}

Result Shell::emit_to(const EventTarget& target, std::string_view event,
                      const nlohmann::json& payload) {
  Result outcome;
  for (const EventDelivery& delivery : event_listeners_.deliveries(target, event, payload)) {
    // Goes on after a failure so that one broken web view does not keep the event from the others;
    // only the first error is kept.
    if (auto sent = deliver_event(delivery); !sent && outcome) outcome = sent;
  }
  return outcome;
}

void Shell::add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(exit_hooks_mutex_);
  exit_hooks_.push_back(std::move(hook));
}

void Shell::run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exit_hooks_mutex_);
    // Emptying the list under the lock and running the hooks after it lets a hook register another
    // without deadlock, and keeps a second call from running the same hooks again.
    hooks.swap(exit_hooks_);
  }
  for (auto& hook : hooks) hook();
}

void Shell::add_quit_hook(std::function<void()> hook) {
  std::lock_guard lock(exit_hooks_mutex_);
  quit_hooks_.push_back(std::move(hook));
}

void Shell::exit(int code) {
  // The work of ending may take a while; a signal from here on ends the process at once.
  note_ending();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exit_hooks_mutex_);
    // A repeated exit finds no quit hooks left but still asks the loop to end.
    hooks.swap(quit_hooks_);
  }
  for (auto& hook : hooks) hook();
  end_loop(code);
}

Result Shell::restart() {
  std::filesystem::path self = current_executable();
  if (self.empty()) return std::unexpected("the program's own path could not be found");
  std::vector<char*> argv;
  // These pointers lead into `args_` and `self`, which must stay unchanged until execv has read
  // them.
  for (const std::string& arg : args_) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(self.c_str()));
  argv.push_back(nullptr);
  // Runs only once the program's path is known, so that failure leaves the hooks untouched. If
  // execv itself fails, they have already run.
  run_exit_hooks();
  // Whatever a library opened without close-on-exec would live on in the new program.
  fs::close_on_exec_beyond_standard();
  ::execv(self.c_str(), argv.data());
  return std::unexpected(fs::error_text(errno));
}

}  // namespace jorv::shell
