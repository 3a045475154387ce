// The real executable under a virtual display: WebKitWebDriver starts it for automation, the page
// calls commands and shell operations through the command channel, a second start hands over and
// ends, a close request only hides the window, and quitting ends the program.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "build_settings.h"
#include "config/settings.h"
#include "e2e_support.h"
#include "fakes/vendor/fake_vendor.h"

namespace jorv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// True once every thread of `pid` is stopped: a stop signal is only queued when kill returns, and
// a thread running on another core goes on until the kernel stops it.
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return false;
  for (const auto& task : tasks) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the parenthesised command name, which may itself hold ") ".
    const auto close = line.rfind(") ");
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    if (line[close + 2] != 'T') return false;
  }
  return true;
}

template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = 60s) {
  return wait_until(check, limit);
}

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_network()) GTEST_SKIP() << own_network_failure();
    root_ = make_temp_dir("jorv-e2e");
    ASSERT_FALSE(root_.empty());
    use_private_folders(root_, root_);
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

    std::string failed = driver_.start(JORV_STUDIO_EXE, 60s);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  void TearDown() override {
    driver_.stop();
    if (root_.empty()) return;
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

  // True when the page's bridge has received this [event, payload].
  bool seen(const json& event) {
    json all = driver_.execute("return window.__seen;");
    return all.is_array() && std::find(all.begin(), all.end(), event) != all.end();
  }

  std::filesystem::path socket_path() const { return root_ / "co.jorvstudio.main.sock"; }

  std::filesystem::path root_;
  std::string old_path_;
  SessionBus bus_;
  WebDriver driver_;
};

TEST_F(ShellE2E, PageCallsSecondStartCloseAndQuit) {
  // The page comes from the app scheme.
  auto url = driver_.client().Get("/session/" + driver_.session() + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(json::parse(url->body)["value"], "app://localhost/index.html");
  // The page gets the window's fixed 640 x 460 logical pixels.
  EXPECT_EQ(driver_.execute("return [window.innerWidth, window.innerHeight];"),
            json::array({640, 460}));

  // Results and rejections, each as JSON text.
  EXPECT_EQ(driver_.invoke("plugin:app|version"), json::array({200, "\"1.0.4\""}));
  EXPECT_EQ(driver_.invoke("no_such_command"),
            json::array({400, "\"Command no_such_command not found\""}));
  EXPECT_EQ(driver_.invoke("read_user_identity_command"),
            json::array({400, "\"razur.json not found\""}));
  EXPECT_EQ(
      driver_.invoke("save_user_identity_command",
                     {{"request", {{"userId", "u1"}, {"email", "a@b.test"}, {"token", "t"}}}}),
      json::array({200, "null"}));
  auto read = driver_.invoke("read_user_identity_command");
  ASSERT_EQ(read[0], 200) << read;
  EXPECT_EQ(json::parse(read[1].get<std::string>()),
            json({{"user_id", "u1"}, {"email", "a@b.test"}, {"token", "t"}}));
  // Shell operations pass only when granted.
  auto refused = driver_.invoke("plugin:window|hide");
  EXPECT_EQ(refused[0], 400) << refused;
  auto autostart = driver_.invoke("plugin:autostart|enable");
  EXPECT_EQ(autostart[0], 400) << autostart;

  // A task command against the loopback fake vendor, when the build points there.
  std::string base = build_settings::kApiBaseUrl;
  if (base.starts_with("http://127.0.0.1:")) {
    std::uint16_t api_port =
        static_cast<std::uint16_t>(std::stoi(base.substr(std::string("http://127.0.0.1:").size())));
    fakes::FakeVendor vendor(std::nullopt, api_port);
    vendor.route("GET", "/api/v1/tools", {.status = 200, .body = R"({"data":[]})"});
    auto tools = driver_.invoke("get_tools_command", {{"request", json::object()}});
    EXPECT_EQ(tools[0], 200) << tools;
  }

  // Every reply of the app scheme names its content type in its headers.
  EXPECT_EQ(driver_.execute_async(
                "const done = arguments[arguments.length - 1];"
                "fetch(document.querySelector('script[type=module]').src)"
                ".then(r => done(r.headers.get('Content-Type')), e => done(String(e)));"),
            "text/javascript");

  // Events reach a page only for the listeners it added through the grant check.
  driver_.execute(
      "window.__seen = [];"
      "window.__JORV_IPC__ = {dispatch(m) { window.__seen.push([m.event, m.payload]); }};");
  EXPECT_EQ(driver_.invoke("plugin:event|emit", {{"event", "ping"}, {"payload", 1}}),
            json::array({200, "null"}));
  auto listened = driver_.invoke(
      "plugin:event|listen", {{"event", "ping"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
  ASSERT_EQ(listened[0], 200) << listened;
  EXPECT_EQ(driver_.invoke(
                "plugin:event|listen",
                {{"event", "check-for-updates"}, {"target", {{"kind", "Any"}}}, {"handler", 2}})[0],
            200);
  EXPECT_EQ(driver_.invoke("plugin:event|emit", {{"event", "ping"}, {"payload", {{"a", 1}}}}),
            json::array({200, "null"}));
  EXPECT_TRUE(eventually([&] { return seen(json::array({"ping", {{"a", 1}}})); }));
  EXPECT_FALSE(seen(json::array({"ping", 1}))) << "emitted before the page listened";

  // A close request hides the window; the program and its page live on.
  EXPECT_EQ(driver_.invoke("plugin:window|close"), json::array({200, "null"}));
  EXPECT_TRUE(
      eventually([&] { return driver_.execute("return document.visibilityState;") == "hidden"; }));
  EXPECT_EQ(driver_.invoke("plugin:app|name"), json::array({200, "\"Jorv Studio\""}));

  // A second start hands over, ends with status 0 and brings the window back.
  pid_t second = spawn({JORV_STUDIO_EXE, "--autostart"});
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, 60s), 0);
  EXPECT_TRUE(
      eventually([&] { return driver_.execute("return document.visibilityState;") == "visible"; }));

  // Stopped, the running program keeps its place: a second start says it is not responding and
  // ends, leaving the socket where the first answers again once it runs on.
  const pid_t first = listener_pid(socket_path());
  ASSERT_GT(first, 0);
  struct stat socket_before {};
  ASSERT_EQ(::stat(socket_path().c_str(), &socket_before), 0);
  // Whatever fails below, the program runs on for the rest of the test and its tear-down.
  struct ContinueAtEnd {
    pid_t pid;
    ~ContinueAtEnd() { ::kill(pid, SIGCONT); }
  } continue_at_end{first};
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return all_threads_stopped(first); }));
  pid_t twin = spawn({JORV_STUDIO_EXE});
  ASSERT_GT(twin, 0);
  const auto twin_status = wait_exit(twin, 60s);
  ASSERT_EQ(::kill(first, SIGCONT), 0);
  if (!twin_status) {
    ::kill(twin, SIGKILL);
    (void)wait_exit(twin, 60s);
  }
  EXPECT_EQ(twin_status, 101) << "the start beside a stopped instance did not end as fatal";
  struct stat socket_after {};
  ASSERT_EQ(::stat(socket_path().c_str(), &socket_after), 0);
  EXPECT_EQ(socket_after.st_ino, socket_before.st_ino);
  pid_t resumed = spawn({JORV_STUDIO_EXE});
  ASSERT_GT(resumed, 0);
  EXPECT_EQ(wait_exit(resumed, 60s), 0);

  // The menu-bar menu: "Check for Updates…" shows the closed window, then the page hears the
  // event with a null payload.
  driver_.execute("window.__seen = [];");
  EXPECT_EQ(driver_.invoke("plugin:window|close"), json::array({200, "null"}));
  EXPECT_TRUE(
      eventually([&] { return driver_.execute("return document.visibilityState;") == "hidden"; }));
  ASSERT_TRUE(eventually([&] { return click_tray_item("Check for Updates\u2026"); }));
  EXPECT_TRUE(
      eventually([&] { return driver_.execute("return document.visibilityState;") == "visible"; }));
  EXPECT_TRUE(eventually([&] { return seen(json::array({"check-for-updates", nullptr})); }));

  // "Launch in background" writes the preference.
  ASSERT_TRUE(click_tray_item("Launch in background"));
  auto prefs = root_ / "data" / "Jorv Studio" / "App" / "prefs.json";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(prefs); }));

  // Quit ends the program, which releases its single-instance socket.
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  ASSERT_TRUE(click_tray_item("Quit Jorv Studio"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socket_path()); }, 60s));
}

TEST_F(ShellE2E, LinksAndTheDocumentationItemOpenInTheDefaultBrowser) {
  // The page's links: a new-window target or Ctrl/Shift sends http, https, mailto and tel
  // addresses to the opener; Command (meta) or another scheme does not.
  driver_.execute(R"js(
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
  EXPECT_EQ(driver_.invoke("plugin:opener|open_url", {{"url", "file:///etc/hostname"}})[0], 400);
  ASSERT_TRUE(eventually([&] { return click_tray_item("Documentation"); }));
  std::vector<std::string> expected = {"https://example.test/blank", "mailto:someone@example.test",
                                       config::settings::kDocsUrl};
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(eventually([&] { return opened() == expected; }))
      << ::testing::PrintToString(opened());
  // Still the application's own page: no link navigated the window away.
  EXPECT_EQ(driver_.execute("return location.href;"), "app://localhost/index.html");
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
  driver_.execute(
      "fetch('ipc://localhost/' + encodeURIComponent('plugin:process|restart'),"
      " {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});"
      "return null;");
  // The new program listens on a socket of its own and takes over second starts.
  ASSERT_TRUE(eventually([&] { return made() != 0 && made() != before; }, 60s));
  pid_t second = spawn({JORV_STUDIO_EXE});
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, 60s), 0);
  ASSERT_TRUE(eventually([&] { return click_tray_item("Quit Jorv Studio"); }));
  EXPECT_TRUE(eventually([&] { return made() == 0; }, 60s));
}

}  // namespace
}  // namespace jorv::e2e
