// What the end-to-end tests share: starting and ending helper processes, a private session bus,
// the menu-bar menu reached through gdbus, and a small WebDriver client for the program's window.

#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace jorv::e2e {

// The panel bridge's fixed port.
inline constexpr std::uint16_t kBridgePort = 25528;

// One request to the panel bridge as a panel sends it: a native client, whose handshake carries
// no Origin (the bridge refuses web pages, the program's own included). None when the bridge does
// not answer within `limit` or ends the connection without an answer.
std::optional<std::string> ask_bridge(const std::string& request,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether this test program runs in a network of its own, made before its first test: there the
// bridge's fixed port and the loopback peers' fixed ports meet no other run on this machine
// (another checkout's tests, a user's own Jorv Studio), and every program a test starts shares it.
bool in_own_network();

// Why this test program has no network of its own, for the tests that skip without one (making
// one needs root); empty when it has one.
const std::string& own_network_failure();

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// Starts argv[0] (a full path) with the test's environment; -1 when it cannot start. Its standard
// output and error go to `output` when one is named.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output = {});

// Starts argv[0] (looked up on PATH) with the environment `env` (else the test's) as a terminal's
// job: in a process group of its own, with SIGTERM, SIGINT and SIGHUP at their default action
// whatever the test runner was given (a shell's background job ignores SIGINT, which the program
// would keep ignoring), and its output appended to `log`. -1 when it cannot start.
pid_t spawn_job(const std::vector<std::string>& argv, const std::filesystem::path& log,
                const std::optional<std::vector<std::string>>& env = std::nullopt);

// `spawn_job` of `program` alone with the test's environment; without `runtime_folder` it starts
// as from su or ssh (no XDG_RUNTIME_DIR).
pid_t start_program(const std::string& program, const std::filesystem::path& log,
                    bool runtime_folder = true);

// The exit status, or none when the process is still running after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// Runs a command line and gives its standard output (fixed test commands only).
std::string output_of(const std::string& command);

// The whole file, empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// The lines of a program's standard error in which GLib or a library built on it (GTK, GIO,
// WebKit) reports a warning or a critical, each of which means a fault in the program.
std::vector<std::string> glib_complaints(const std::string& output);

// Asks `check` every 100 ms until it holds or `limit` has passed; gives its last answer.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit);

// The process listening on the Unix socket at `path`; -1 when none does.
pid_t listener_pid(const std::filesystem::path& path);

// A new private folder under /tmp named after `prefix`; empty when it cannot be made.
std::filesystem::path make_temp_dir(const std::string& prefix);

// Points this process's HOME (at `home`), XDG folders and runtime folder into `root`, so that the
// program and the driver, which inherit them, touch nothing of the user's own; also turns off what
// would slow or disturb a run under a virtual display.
void use_private_folders(const std::filesystem::path& root, const std::filesystem::path& home);

// A private session bus, where the menu-bar icon exports its menu for the test to click.
class SessionBus {
 public:
  SessionBus() = default;
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  ~SessionBus();
  // Starts the bus and points DBUS_SESSION_BUS_ADDRESS at it.
  bool start();

 private:
  pid_t pid_ = -1;
};

// The bus names of the StatusNotifierItems on the session bus.
std::vector<std::string> status_notifier_items();

// The object path of the item's exported menu, read from its "Menu" property; empty on failure.
std::string tray_menu_path(const std::string& item);

// A virtual X display (Xvfb) of 1280 x 1024 pixels on a free display number.
class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();
  // Starts the server and points DISPLAY at it; the display named before comes back when the
  // server ends.
  bool start();

 private:
  pid_t pid_ = -1;
  std::optional<std::string> replaced_;
};

// Every test program here runs its windows on a virtual display of its own and talks to a private
// session bus of its own when the environment names none (DISPLAY, DBUS_SESSION_BUS_ADDRESS), so
// that plain `ctest` works without a desktop. A test that needs a bus of its own still starts one.
// Every program started from a test runs with G_DEBUG=fatal-criticals: a GLib critical (an object
// used after it is gone, a wrong argument) ends it at once, which the test sees.

// Clicks the menu-bar menu's item with this label, as the desktop's panel would.
bool click_tray_item(const std::string& label);

// Calls a click method of the menu-bar icon ("Activate", "SecondaryActivate", "ContextMenu") as
// the panel does; false when no item answered.
bool call_tray_item(const std::string& method);

// The key under which WebDriver names an element.
inline constexpr char kElementKey[] = "element-6066-11e4-a52e-4f735466cecf";

// The id of an element the driver gave.
std::string element_id(const nlohmann::json& element);

// WebKitWebDriver on a free loopback port, with one session that runs the program.
class WebDriver {
 public:
  WebDriver() = default;
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;
  ~WebDriver() { stop(); }

  // Starts the driver, waits up to `limit` for it to answer, opens a session that starts
  // `program --automation` and waits up to `limit` for the window's page to load; gives what went
  // wrong, or an empty text. A session the web engine ends meanwhile is opened again, with a new
  // program, a few times.
  std::string start(const std::string& program, std::chrono::milliseconds limit);
  // Ends the session, a program of the driver's that still runs, and the driver; nothing to do
  // when none was started.
  void stop();

  // A command on the session: its value, or {"error": …} when the driver refused or did not
  // answer.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);
  // Runs a script in the page and gives its value; `args` are the script's `arguments`.
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // The same for a script that ends by calling its last argument with its value.
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array());
  // Calls a command through the page's channel as the page's bridge does: [status, body].
  nlohmann::json invoke(const std::string& name,
                        const nlohmann::json& args = nlohmann::json::object());
  // The first displayed element matching `xpath`, waited for up to `limit`.
  std::optional<nlohmann::json> find(const std::string& xpath, std::chrono::milliseconds limit);

  httplib::Client& client() { return *client_; }
  const std::string& session() const { return session_; }

 private:
  std::string open_session(const std::string& program, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

}  // namespace jorv::e2e
