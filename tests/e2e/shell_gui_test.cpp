// The real executable under a virtual display: WebKitWebDriver starts it for automation, the page
// calls commands and shell operations through the command channel, a second start hands over and
// ends, a close request only hides the window, and quitting ends the program.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "config/settings.h"
#include "fakes/vendor/fake_vendor.h"

extern char** environ;

namespace jorv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// The exit status, or none when the process is still running after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// Runs a command line and gives its standard output (test commands with fixed arguments only).
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// A private session bus, so that the menu-bar icon exports its menu where the test can reach it.
struct SessionBus {
  pid_t pid = -1;
  bool start() {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                          nullptr};
    int spawned =
        ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string address;
    char c;
    while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
  }
  ~SessionBus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

constexpr char kMenuPath[] = "/org/ayatana/NotificationItem/co_jorvstudio_main/Menu";

// Clicks the menu-bar menu's item with this label through the menu the icon exports.
bool click_tray_item(const std::string& label) {
  std::string names = output_of(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames");
  std::regex unique("':1\\.[0-9]+'");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), unique);
       it != std::sregex_iterator(); ++it) {
    std::string name = it->str().substr(1, it->str().size() - 2);
    std::string layout =
        output_of("gdbus call --session --dest " + name + " --object-path " + kMenuPath +
                  " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    std::smatch item;
    std::regex entry("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
    if (!std::regex_search(layout, item, entry)) continue;
    output_of("gdbus call --session --dest " + name + " --object-path " + kMenuPath +
              " --method com.canonical.dbusmenu.Event -- " + item[1].str() + " clicked '<0>' 0");
    return true;
  }
  return false;
}

template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/jorv-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The program and the driver inherit these: nothing of the user's own folders is touched.
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    std::filesystem::create_directories(root_ / "cache");
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    ::unsetenv("JORV_AUTOMATION");
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // A stand-in for the default browser that only notes what it was asked to open.
    std::filesystem::create_directories(root_ / "bin");
    {
      std::ofstream opener(root_ / "bin" / "xdg-open");
      opener << "#!/bin/sh\necho \"$1\" >> '" << (root_ / "opened.txt").string() << "'\n";
    }
    std::filesystem::permissions(root_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
    ASSERT_TRUE(bus_.start()) << "no session bus";

    port_ = free_port();
    driver_ = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)});
    ASSERT_GT(driver_, 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    ASSERT_TRUE(eventually([&] {
      auto status = client_->Get("/status");
      return status && status->status == 200;
    }));
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", JORV_STUDIO_EXE}, {"args", {"--automation"}}}}}}}}};
    auto created = client_->Post("/session", caps.dump(), "application/json");
    ASSERT_TRUE(created) << "no answer from the driver";
    ASSERT_EQ(created->status, 200) << created->body;
    session_ = json::parse(created->body)["value"]["sessionId"].get<std::string>();
  }

  void TearDown() override {
    if (!session_.empty()) client_->Delete("/session/" + session_);
    if (driver_ > 0) {
      ::kill(driver_, SIGTERM);
      wait_exit(driver_, 5s);
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::vector<std::string> opened() {
    std::ifstream file(root_ / "opened.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  json execute(const std::string& script, bool async = false) {
    auto reply =
        client_->Post("/session/" + session_ + (async ? "/execute/async" : "/execute/sync"),
                      json{{"script", script}, {"args", json::array()}}.dump(), "application/json");
    if (!reply) return json{{"driver", "no answer"}};
    return json::parse(reply->body)["value"];
  }

  // Calls through the command channel as the page's bridge does; gives [status, body].
  json invoke(const std::string& name, const json& args = json::object()) {
    return execute(
        "const done = arguments[arguments.length - 1];"
        "fetch('ipc://localhost/' + encodeURIComponent(" +
            json(name).dump() +
            "), {"
            "  method: 'POST', headers: {'Content-Type': 'application/json'},"
            "  body: JSON.stringify(" +
            args.dump() +
            ")})"
            ".then(async r => done([r.status, await r.text()]))"
            ".catch(e => done(['failed', String(e)]));",
        true);
  }

  // True when the page's bridge has received this [event, payload] (focus events come too).
  bool seen(const json& event) {
    json all = execute("return window.__seen;");
    return all.is_array() && std::find(all.begin(), all.end(), event) != all.end();
  }

  std::filesystem::path socket_path() const { return root_ / "co.jorvstudio.main.sock"; }

  std::filesystem::path root_;
  std::string old_path_;
  SessionBus bus_;
  std::uint16_t port_ = 0;
  pid_t driver_ = -1;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

TEST_F(ShellE2E, PageCallsSecondStartCloseAndQuit) {
  // The page comes from the app scheme.
  auto url = client_->Get("/session/" + session_ + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(json::parse(url->body)["value"], "app://localhost/index.html");
  // The page gets the window's fixed 640 x 460 logical pixels.
  EXPECT_EQ(execute("return [window.innerWidth, window.innerHeight];"), json::array({640, 460}));

  // Results and rejections, each as JSON text.
  EXPECT_EQ(invoke("plugin:app|version"), json::array({200, "\"1.0.4\""}));
  EXPECT_EQ(invoke("no_such_command"), json::array({400, "\"Command no_such_command not found\""}));
  EXPECT_EQ(invoke("read_user_identity_command"), json::array({400, "\"razur.json not found\""}));
  EXPECT_EQ(invoke("save_user_identity_command",
                   {{"request", {{"userId", "u1"}, {"email", "a@b.test"}, {"token", "t"}}}}),
            json::array({200, "null"}));
  auto read = invoke("read_user_identity_command");
  ASSERT_EQ(read[0], 200) << read;
  EXPECT_EQ(json::parse(read[1].get<std::string>()),
            json({{"user_id", "u1"}, {"email", "a@b.test"}, {"token", "t"}}));
  // Shell operations pass only when granted.
  auto refused = invoke("plugin:window|hide");
  EXPECT_EQ(refused[0], 400) << refused;
  auto autostart = invoke("plugin:autostart|enable");
  EXPECT_EQ(autostart[0], 400) << autostart;

  // A task command against the loopback fake vendor, when the build points there.
  std::string base = build_settings::kApiBaseUrl;
  if (base.starts_with("http://127.0.0.1:")) {
    std::uint16_t api_port =
        static_cast<std::uint16_t>(std::stoi(base.substr(std::string("http://127.0.0.1:").size())));
    fakes::FakeVendor vendor(std::nullopt, api_port);
    vendor.route("GET", "/api/v1/tools", {.status = 200, .body = R"({"data":[]})"});
    auto tools = invoke("get_tools_command", {{"request", json::object()}});
    EXPECT_EQ(tools[0], 200) << tools;
  }

  // Events from the native side reach the page's bridge.
  execute(
      "window.__seen = [];"
      "window.__JORV_IPC__ = {emit(e, p) { window.__seen.push([e, p]); }};");
  EXPECT_EQ(invoke("plugin:event|emit", {{"event", "ping"}, {"payload", {{"a", 1}}}}),
            json::array({200, "null"}));
  EXPECT_TRUE(eventually([&] { return seen(json::array({"ping", {{"a", 1}}})); }));

  // A close request hides the window; the program and its page live on.
  EXPECT_EQ(invoke("plugin:window|close"), json::array({200, "null"}));
  EXPECT_TRUE(eventually([&] { return execute("return document.visibilityState;") == "hidden"; }));
  EXPECT_EQ(invoke("plugin:app|name"), json::array({200, "\"Jorv Studio\""}));

  // A second start hands over, ends with status 0 and brings the window back.
  pid_t second = spawn({JORV_STUDIO_EXE, "--autostart"});
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, 15s), 0);
  EXPECT_TRUE(eventually([&] { return execute("return document.visibilityState;") == "visible"; }));

  // The menu-bar menu: "Check for Updates…" shows the closed window, then the page hears the
  // event with a null payload.
  execute("window.__seen = [];");
  EXPECT_EQ(invoke("plugin:window|close"), json::array({200, "null"}));
  EXPECT_TRUE(eventually([&] { return execute("return document.visibilityState;") == "hidden"; }));
  ASSERT_TRUE(eventually([&] { return click_tray_item("Check for Updates\u2026"); }));
  EXPECT_TRUE(eventually([&] { return execute("return document.visibilityState;") == "visible"; }));
  EXPECT_TRUE(eventually([&] { return seen(json::array({"check-for-updates", nullptr})); }));

  // "Launch in background" writes the preference.
  ASSERT_TRUE(click_tray_item("Launch in background"));
  auto prefs = root_ / "data" / "Jorv Studio" / "App" / "prefs.json";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(prefs); }));

  // Quit ends the program, which releases its single-instance socket.
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  ASSERT_TRUE(click_tray_item("Quit Jorv Studio"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socket_path()); }, 15s));
}

TEST_F(ShellE2E, LinksAndTheDocumentationItemOpenInTheDefaultBrowser) {
  // The page's links: a new-window target or Ctrl/Shift sends http, https, mailto and tel
  // addresses to the opener; Command (meta) or another scheme does not.
  execute(R"js(
    const link = (href, target, init) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = href;
      document.body.appendChild(a);
      a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, button: 0, ...init}));
    };
    link('https://example.test/blank', '_blank', {});
    link('mailto:someone@example.test', '', {ctrlKey: true});
    link('https://example.test/meta', '_blank', {metaKey: true});
    link('https://example.test/middle', '_blank', {button: 1});
    link('file:///etc/hostname', '_blank', {});
  )js");
  // The opener's scope refuses other schemes when the page asks directly.
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/hostname"}})[0], 400);
  ASSERT_TRUE(eventually([&] { return click_tray_item("Documentation"); }));
  std::vector<std::string> expected = {"https://example.test/blank", "mailto:someone@example.test",
                                       config::settings::kDocsUrl};
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(eventually([&] { return opened() == expected; }))
      << ::testing::PrintToString(opened());
  // Still the application's own page: no link navigated the window away.
  EXPECT_EQ(execute("return location.href;"), "app://localhost/index.html");
  ASSERT_TRUE(click_tray_item("Quit Jorv Studio"));
}

TEST_F(ShellE2E, RestartStartsTheProgramAnew) {
  // When the socket file was made, in nanoseconds; 0 while there is none.
  auto made = [&] {
    struct stat info {};
    if (::stat(socket_path().c_str(), &info) != 0) return std::int64_t{0};
    return std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  };
  std::int64_t before = made();
  ASSERT_NE(before, 0);
  // The page goes away with the process, so the call is sent without waiting for an answer.
  execute(
      "fetch('ipc://localhost/' + encodeURIComponent('plugin:process|restart'),"
      " {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});"
      "return null;");
  // The new program listens on a socket of its own and takes over second starts.
  ASSERT_TRUE(eventually([&] { return made() != 0 && made() != before; }, 20s));
  pid_t second = spawn({JORV_STUDIO_EXE});
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, 15s), 0);
  ASSERT_TRUE(eventually([&] { return click_tray_item("Quit Jorv Studio"); }));
  EXPECT_TRUE(eventually([&] { return made() == 0; }, 15s));
}

}  // namespace
}  // namespace jorv::e2e
