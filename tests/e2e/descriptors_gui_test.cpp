// What the real program leaves to the programs it starts: a browser opened from it (a stand-in
// xdg-open that keeps running) holds none of its descriptors, so that after a kill or a restart
// the next start binds the bridge's port and answers a panel, and a panel connected to the ended
// program sees its connection close. With a panel connected, nothing the program opens itself lacks
// close-on-exec.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/sleeper.h"
#include "e2e_support.h"
#include "program_fixture.h"

namespace jorv::e2e {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

constexpr char kAnnounced[] = "WebSocket server running on ws://127.0.0.1:25528";
constexpr char kBoundsRequest[] =
    R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1,2]]}})";
constexpr char kBoundsReply[] =
    R"({"bounds":{"bottom":2.0,"left":1.0,"right":1.0,"top":2.0},"prefix":"QUVAD","type":"getBounds"})";

// A panel that stays connected to the bridge, as a tool's panel in the host does.
class Panel {
 public:
  bool connect() {
    boost::system::error_code ec;
    ws_.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), kBridgePort}, ec);
    if (!ec) ws_.handshake("127.0.0.1", "/", ec);
    return !ec;
  }

  // True once the other end has closed the connection, waited for up to `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    std::optional<boost::system::error_code> done;
    ws_.async_read(buffer_, [&](boost::system::error_code ec, std::size_t) { done = ec; });
    io_.restart();
    io_.run_for(limit);
    return done.has_value() && *done;
  }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_{io_};
  boost::beast::flat_buffer buffer_;
};

// A descriptor of another process that an exec would pass on.
struct Inheritable {
  std::string number;
  std::string target;
  unsigned long flags = 0;
};

// The descriptors of `pid` above standard error that lack close-on-exec.
std::vector<Inheritable> inheritable_descriptors(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::vector<Inheritable> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc / "fdinfo", ec)) {
    const std::string number = entry.path().filename().string();
    if (std::stoi(number) <= 2) continue;
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line) && !line.starts_with("flags:")) {
    }
    // Octal, as the kernel writes them.
    const unsigned long flags = std::strtoul(line.substr(line.find(':') + 1).c_str(), nullptr, 8);
    if ((flags & O_CLOEXEC) != 0) continue;
    std::error_code gone;
    found.push_back({number, fs::read_symlink(proc / "fd" / number, gone).string(), flags});
  }
  return found;
}

class DescriptorsE2E : public ProgramE2E {
 protected:
  DescriptorsE2E() : ProgramE2E("jorv-descriptors") {}

  // Each test runs again in a network of its own: the bridge's port is fixed, and other runs on
  // this machine use it too. The first run only starts that one.
  void SetUp() override {
    if (!in_own_network()) return;
    ASSERT_NO_FATAL_FAILURE(ProgramE2E::SetUp());
    // The default browser: notes its process and keeps running, as a browser opened for a link
    // does after the program has ended.
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin" / "xdg-open") << test_support::sleeper_script(browser_pid_file());
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }

  void TearDown() override {
    if (!in_own_network()) return;
    if (const auto browser = browser_pid()) ::kill(*browser, SIGKILL);
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    ProgramE2E::TearDown();
  }

  std::string browser_pid_file() const { return (root_ / "browser.pid").string(); }

  std::optional<pid_t> browser_pid() const { return test_support::sleeper_pid(browser_pid_file()); }

  // How many starts have announced the bridge in the log.
  std::size_t bridges_announced() const {
    const std::string text = slurp(log());
    std::size_t count = 0;
    for (auto at = text.find(kAnnounced); at != std::string::npos;
         at = text.find(kAnnounced, at + 1)) {
      ++count;
    }
    return count;
  }

  // Starts the program and waits until its bridge listens and its menu-bar menu is there.
  pid_t start_and_wait() {
    const std::size_t announced = bridges_announced();
    const pid_t pid = start_program(JORV_STUDIO_EXE, log());
    EXPECT_GT(pid, 0);
    if (pid <= 0) return pid;
    started_.push_back(pid);
    EXPECT_TRUE(wait_until(
        [&] { return bridges_announced() > announced && !status_notifier_items().empty(); }, 30s))
        << slurp(log());
    return pid;
  }

  // Opens the documentation from the menu-bar menu, which starts the browser, and waits for it.
  void open_browser() {
    ASSERT_TRUE(wait_until([&] { return click_tray_item("Documentation"); }, 15s));
    ASSERT_TRUE(wait_until([&] { return browser_pid().has_value(); }, 15s))
        << "the stand-in browser did not start";
    // The browser holds what it was given: standard input, output and error only.
    EXPECT_EQ(test_support::sleeper_descriptors(*browser_pid(), 15s),
              (std::vector<std::string>{"0", "1", "2"}));
  }

  // The bridge of a later start answers a panel, and nothing reported a port in use.
  void expect_bridge_answers() {
    std::optional<std::string> reply;
    EXPECT_TRUE(wait_until([&] { return (reply = ask_bridge(kBoundsRequest)).has_value(); }, 30s))
        << "no bridge answers; the program's log:\n"
        << slurp(log());
    EXPECT_EQ(reply.value_or(""), kBoundsReply);
    EXPECT_EQ(slurp(log()).find("Failed to bind WebSocket server"), std::string::npos)
        << slurp(log());
  }

  std::string old_path_;
};

TEST_F(DescriptorsE2E, AStartAfterAKillAnswersPanelsWhileABrowserItOpenedRuns) {
  if (!in_own_network()) return run_in_own_network();
  const pid_t first = start_and_wait();
  ASSERT_GT(first, 0);
  Panel panel;
  ASSERT_TRUE(panel.connect());
  ASSERT_NO_FATAL_FAILURE(open_browser());

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_exit(first, 10s).has_value());
  std::erase(started_, first);
  // Nobody else holds the panel's connection: it ends with the program.
  EXPECT_TRUE(panel.closed_within(10s)) << "the panel's connection outlived the program";

  ASSERT_GT(start_and_wait(), 0);
  expect_bridge_answers();
}

TEST_F(DescriptorsE2E, ARestartAnswersPanelsWhileABrowserItOpenedRuns) {
  if (!in_own_network()) return run_in_own_network();
  // The driver starts the program; a wrapper keeps its output, also after it has replaced itself.
  const fs::path wrapper = root_ / "studio";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec '" << JORV_STUDIO_EXE << "' \"$@\" >>'" << log().string()
           << "' 2>&1\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::string failed = driver_.start(wrapper.string(), 10s);
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(
      wait_until([&] { return bridges_announced() == 1 && !status_notifier_items().empty(); }, 30s))
      << slurp(log());
  Panel panel;
  ASSERT_TRUE(panel.connect());
  ASSERT_NO_FATAL_FAILURE(open_browser());

  // The page goes away with the process, so the call is sent without waiting for an answer.
  driver_.execute(
      "fetch('ipc://localhost/' + encodeURIComponent('plugin:process|restart'),"
      " {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});"
      "return null;");
  EXPECT_TRUE(panel.closed_within(20s)) << "the panel's connection outlived the restart";
  // The new program has set itself up: its bridge is announced, or its start has failed.
  ASSERT_TRUE(wait_until(
      [&] {
        return bridges_announced() == 2 || slurp(log()).find("Failed to bind") != std::string::npos;
      },
      30s))
      << slurp(log());
  expect_bridge_answers();
  ASSERT_TRUE(wait_until([&] { return click_tray_item("Quit Jorv Studio"); }, 15s));
}

TEST_F(DescriptorsE2E, WithAPanelConnectedOnlyStandardDescriptorsLackCloseOnExec) {
  if (!in_own_network()) return run_in_own_network();
  const pid_t pid = start_and_wait();
  ASSERT_GT(pid, 0);
  Panel panel;
  ASSERT_TRUE(panel.connect());
  ASSERT_TRUE(ask_bridge(kBoundsRequest).has_value());
  // WebKit's JavaScriptCore keeps /dev/urandom open for reading without close-on-exec (its
  // allocator's and its random source's, opened as the page's engine starts), and offers no
  // setting for it; what the program starts never gets them. Everything else is the program's.
  std::vector<std::string> others;
  for (const Inheritable& open : inheritable_descriptors(pid)) {
    if (open.target == "/dev/urandom" && (open.flags & O_ACCMODE) == O_RDONLY) continue;
    std::ostringstream text;
    text << open.number << " -> " << open.target << " (flags 0" << std::oct << open.flags << ")";
    others.push_back(text.str());
  }
  EXPECT_EQ(others, std::vector<std::string>{});
}

}  // namespace
}  // namespace jorv::e2e
