// What the real program leaves to the programs it starts: a browser opened from it (a stand-in
// xdg-open that keeps running) holds none of its descriptors, so that after a kill or a restart
// the next start binds the bridge's port and answers a panel, and a panel connected to the ended
// program sees its connection close. With a panel connected, every descriptor the program made
// itself carries close-on-exec.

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
#include <cstdio>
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

  // The panel's own end of its connection.
  std::uint16_t local_port() const {
    boost::system::error_code ec;
    const auto endpoint = ws_.next_layer().local_endpoint(ec);
    return ec ? 0 : endpoint.port();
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

// One open descriptor of another process, as it stood when read.
struct Descriptor {
  int number = -1;
  // What it is open on: a path, or "socket:[inode]", "pipe:[inode]", "anon_inode:[eventfd]"...
  std::string target;
  // As open(2) takes them.
  unsigned long flags = 0;

  bool operator==(const Descriptor&) const = default;
};

// Descriptor `number` under `proc`; none when it closed while it was read, or became another.
std::optional<Descriptor> read_descriptor(const fs::path& proc, int number) {
  const fs::path link = proc / "fd" / std::to_string(number);
  std::error_code ec;
  const std::string target = fs::read_symlink(link, ec).string();
  if (ec) return std::nullopt;
  std::ifstream info(proc / "fdinfo" / std::to_string(number));
  std::string line;
  while (std::getline(info, line) && !line.starts_with("flags:")) {
  }
  if (!line.starts_with("flags:")) return std::nullopt;
  // The flags belong to the target read before them only if it is still the one open there.
  if (fs::read_symlink(link, ec).string() != target || ec) return std::nullopt;
  // Octal, as the kernel writes them.
  return Descriptor{number, target, std::strtoul(line.c_str() + 6, nullptr, 8)};
}

// The open descriptors of `pid`. Descriptors come and go while they are listed: one that closed
// meanwhile is left out, and no step of the listing throws.
std::vector<Descriptor> descriptors(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::vector<Descriptor> found;
  std::error_code ec;
  for (fs::directory_iterator fd(proc / "fd", ec); !ec && fd != fs::directory_iterator();
       fd.increment(ec)) {
    if (auto descriptor = read_descriptor(proc, std::stoi(fd->path().filename().string()))) {
      found.push_back(*descriptor);
    }
  }
  return found;
}

// Of `found`, those still open as they were after `limit`: what a library opens for a moment
// (GTK reading an icon, the icon theme's cache, drirc) is closed again long before.
std::vector<Descriptor> lasting(pid_t pid, std::vector<Descriptor> found,
                                std::chrono::milliseconds limit) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  wait_until(
      [&] {
        std::erase_if(found,
                      [&](const Descriptor& d) { return read_descriptor(proc, d.number) != d; });
        return found.empty();
      },
      limit);
  return found;
}

// The socket inode ("socket:[inode]") of a loopback TCP socket of `pid` with the local port
// `local`, listening (`remote` 0) or connected to the loopback port `remote`; empty when there is
// none. Read from the process's own view of its network's sockets.
std::string tcp_socket(pid_t pid, std::uint16_t local, std::uint16_t remote) {
  // "0100007F:63B8" is 127.0.0.1:25528; the states are 0A (listening) and 01 (connected).
  const auto address = [](std::uint16_t port) {
    char text[16];
    std::snprintf(text, sizeof text, "0100007F:%04X", port);
    return std::string(text);
  };
  const std::string want_local = address(local);
  const std::string want_remote = remote == 0 ? "00000000:0000" : address(remote);
  const std::string want_state = remote == 0 ? "0A" : "01";
  std::istringstream table(slurp("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid,
        timeout, inode;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> inode;
    if (local_address == want_local && remote_address == want_remote && state == want_state) {
      return "socket:[" + inode + "]";
    }
  }
  return "";
}

// The same for the Unix socket of `pid` that listens at `path`.
std::string unix_socket(pid_t pid, const fs::path& path) {
  std::istringstream table(slurp("/proc/" + std::to_string(pid) + "/net/unix"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, name;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
    // 00010000 marks a listening socket.
    if (name == path.string() && flags == "00010000") return "socket:[" + inode + "]";
  }
  return "";
}

std::string describe(const Descriptor& d) {
  std::ostringstream text;
  text << d.number << " -> " << d.target << " (flags 0" << std::oct << d.flags << ")";
  return text.str();
}

class DescriptorsE2E : public ProgramE2E {
 protected:
  DescriptorsE2E() : ProgramE2E("jorv-descriptors") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramE2E::SetUp());
    if (IsSkipped()) return;
    // The default browser: notes its process and keeps running, as a browser opened for a link
    // does after the program has ended.
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin" / "xdg-open") << test_support::sleeper_script(browser_pid_file());
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }

  void TearDown() override {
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
    ASSERT_TRUE(wait_until([&] { return click_tray_item("Documentation"); }, 60s));
    ASSERT_TRUE(wait_until([&] { return browser_pid().has_value(); }, 60s))
        << "the stand-in browser did not start";
    // The browser holds what it was given: standard input, output and error only.
    EXPECT_EQ(test_support::sleeper_descriptors(*browser_pid(), 30s),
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
  const pid_t first = start_and_wait();
  ASSERT_GT(first, 0);
  Panel panel;
  ASSERT_TRUE(panel.connect());
  ASSERT_NO_FATAL_FAILURE(open_browser());

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_exit(first, 60s).has_value());
  std::erase(started_, first);
  // Nobody else holds the panel's connection: it ends with the program.
  EXPECT_TRUE(panel.closed_within(60s)) << "the panel's connection outlived the program";

  ASSERT_GT(start_and_wait(), 0);
  expect_bridge_answers();
}

TEST_F(DescriptorsE2E, ARestartAnswersPanelsWhileABrowserItOpenedRuns) {
  // The driver starts the program; a wrapper keeps its output, also after it has replaced itself.
  const fs::path wrapper = root_ / "studio";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec '" << JORV_STUDIO_EXE << "' \"$@\" >>'" << log().string()
           << "' 2>&1\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::string failed = driver_.start(wrapper.string(), 60s);
  ASSERT_TRUE(failed.empty()) << failed;
  // A start the web engine cut short may have announced its bridge in the same log before.
  ASSERT_TRUE(
      wait_until([&] { return bridges_announced() >= 1 && !status_notifier_items().empty(); }, 30s))
      << slurp(log());
  Panel panel;
  ASSERT_TRUE(panel.connect());
  ASSERT_NO_FATAL_FAILURE(open_browser());

  // The page goes away with the process, so the call is sent without waiting for an answer.
  const nlohmann::json sent = driver_.execute(
      "fetch('ipc://localhost/' + encodeURIComponent('plugin:process|restart'),"
      " {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})"
      ".then(r => r.text()).then(t => { window.restartRefused = t; });"
      "return null;");
  const bool closed = panel.closed_within(60s);
  EXPECT_TRUE(closed) << "the panel's connection outlived the restart; sending it gave "
                      << sent.dump() << ", the page: "
                      << driver_.execute("return window.restartRefused || null;").dump();
  expect_bridge_answers();
  ASSERT_TRUE(wait_until([&] { return click_tray_item("Quit Jorv Studio"); }, 60s));
}

// What the program opens itself, told by its kind and by what the kernel records of the program:
// sockets, pipes and the kernel's other anonymous objects (event and signal descriptors, epoll
// sets, watches), and files in the test's folders, where the program keeps all of its own. Files
// elsewhere are the libraries' (icon themes, drirc, the web engine's /dev/urandom).
TEST_F(DescriptorsE2E, WithAPanelConnectedWhatTheProgramOpensItselfIsCloseOnExec) {
  const pid_t pid = start_and_wait();
  ASSERT_GT(pid, 0);
  Panel panel;
  ASSERT_TRUE(panel.connect());
  ASSERT_TRUE(ask_bridge(kBoundsRequest).has_value());
  const std::vector<Descriptor> open = descriptors(pid);

  // What it holds for as long as it runs, each found by what it is.
  std::vector<fs::path> icon_folders;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().filename().string().starts_with("jorv-studio-icon-")) {
      icon_folders.push_back(entry.path());
    }
  }
  ASSERT_EQ(icon_folders.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> held = {
      {"the bridge's listener", tcp_socket(pid, kBridgePort, 0)},
      {"the panel's connection", tcp_socket(pid, kBridgePort, panel.local_port())},
      {"the single-instance socket", unix_socket(pid, root_ / "co.jorvstudio.main.sock")},
      {"the single-instance lock", (root_ / "co.jorvstudio.main.lock").string()},
      {"the menu-bar icon's folder", icon_folders.front().string()},
  };
  for (const auto& [what, target] : held) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(target.empty()) << "the kernel knows of no such socket";
    const auto found = std::ranges::find(open, target, &Descriptor::target);
    ASSERT_NE(found, open.end()) << "the program does not hold " << target;
    EXPECT_NE(found->flags & O_CLOEXEC, 0u) << describe(*found);
  }

  // Everything else of its own kind.
  const std::string folder = root_.string() + "/";
  std::vector<Descriptor> lacking;
  for (const Descriptor& d : open) {
    const bool own = d.target.starts_with("socket:") || d.target.starts_with("pipe:") ||
                     d.target.starts_with("anon_inode:") || d.target.starts_with(folder);
    if (d.number > 2 && own && (d.flags & O_CLOEXEC) == 0) lacking.push_back(d);
  }
  std::vector<std::string> lasting_ones;
  for (const Descriptor& d : lasting(pid, lacking, 10s)) lasting_ones.push_back(describe(d));
  EXPECT_EQ(lasting_ones, std::vector<std::string>{});
}

}  // namespace
}  // namespace jorv::e2e
