#include "e2e_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace jorv::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

std::optional<std::string> ask_bridge(const std::string& request, std::chrono::milliseconds limit) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  boost::beast::flat_buffer buffer;
  std::optional<std::string> reply;
  ws.next_layer().async_connect(
      {net::ip::make_address_v4("127.0.0.1"), kBridgePort}, [&](boost::system::error_code ec) {
        if (ec) return;
        ws.async_handshake("127.0.0.1", "/", [&](boost::system::error_code ec) {
          if (ec) return;
          ws.text(true);
          ws.async_write(net::buffer(request), [&](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
              if (!ec) reply = boost::beast::buffers_to_string(buffer.data());
            });
          });
        });
      });
  io.run_for(limit);
  return reply;
}

namespace {

// Set once, by the desktop environment below, before any test runs; read-only afterwards.
std::string own_network_failed = "the test program's environment was not set up";

// A new network has its loopback interface down.
std::string bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failed;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failed = std::string("the loopback interface is not there: ") + std::strerror(errno);
  } else {
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      failed = std::string("the loopback interface cannot be brought up: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return failed;
}

// Moves this process, still of one thread, into a new network; the programs it starts inherit it.
std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("no network of its own could be made (it needs root): ") +
           std::strerror(errno);
  }
  // GLib's network monitor finds no route out of a network of loopback alone, and the page, told
  // it is offline, would refuse to sign in; the plain monitor takes the network as there, as on a
  // machine with a connection, and the program's requests reach the loopback peers all the same.
  ::setenv("GIO_USE_NETWORK_MONITOR", "base", 1);
  return bring_loopback_up();
}

}  // namespace

bool in_own_network() { return own_network_failed.empty(); }

const std::string& own_network_failure() { return own_network_failed; }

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

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

pid_t spawn_job(const std::vector<std::string>& argv, const std::filesystem::path& log,
                const std::optional<std::vector<std::string>>& env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // As from a desktop: nothing of the test runner's beyond standard input, output and error.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env ? envp.data() : environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

pid_t start_program(const std::string& program, const std::filesystem::path& log,
                    bool runtime_folder) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!runtime_folder && std::string_view(*entry).starts_with("XDG_RUNTIME_DIR=")) continue;
    env.emplace_back(*entry);
  }
  return spawn_job({program}, log, env);
}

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

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> glib_complaints(const std::string& output) {
  // GLib's log lines read "(program:pid): Domain-LEVEL **: time: message", the domain and its
  // dash left out for messages of no domain.
  static const std::regex complaint(R"((WARNING|CRITICAL) \*\*: )");
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, complaint)) lines.push_back(line);
  }
  return lines;
}

bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

pid_t listener_pid(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool known =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  ::close(fd);
  return known ? peer.pid : -1;
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void use_private_folders(const std::filesystem::path& root, const std::filesystem::path& home) {
  std::filesystem::create_directories(root / "cache");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  ::unsetenv("JORV_AUTOMATION");
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

bool VirtualDisplay::start() {
  int fd[2];
  if (::pipe(fd) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fd[0]);
  // Xvfb picks a free display number and writes it to the descriptor once it accepts clients.
  std::string display_fd = std::to_string(fd[1]);
  const char* argv[] = {
      "/usr/bin/Xvfb", "-displayfd", display_fd.c_str(), "-screen", "0", "1280x1024x24",
      "-nolisten",     "tcp",        "-noreset",         nullptr};
  int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd[1]);
  std::string number;
  char c;
  while (spawned == 0 && ::read(fd[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fd[0]);
  if (number.empty()) return false;
  const char* before = std::getenv("DISPLAY");
  replaced_ = before ? before : "";
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!replaced_) return;
  if (replaced_->empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", replaced_->c_str(), 1);
  }
}

namespace {

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // First, while no thread and no server of its own runs yet: every server started below and by
    // the tests then listens in the new network.
    own_network_failed = enter_own_network();
    ::setenv("G_DEBUG", "fatal-criticals", 1);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      display_.emplace();
      ASSERT_TRUE(display_->start()) << "Xvfb could not start a virtual display";
    }
    // A bus named by an abstract socket name lies in the network it was started in, out of reach
    // from a network of its own; a display's socket has a path too, which X clients fall back to.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0' ||
        (in_own_network() && std::string_view(bus).find("abstract=") != std::string_view::npos)) {
      bus_.emplace();
      ASSERT_TRUE(bus_->start()) << "no private session bus";
    }
  }

  // The servers end with the test program, not at its static destruction.
  void TearDown() override {
    bus_.reset();
    display_.reset();
  }

 private:
  std::optional<VirtualDisplay> display_;
  std::optional<SessionBus> bus_;
};

// Registered before main runs: every test program that links this unit gets it.
[[maybe_unused]] const ::testing::Environment* const kDesktop =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

}  // namespace

bool SessionBus::start() {
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                        nullptr};
  int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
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

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> status_notifier_items() {
  std::string names = output_of(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames");
  std::vector<std::string> items;
  std::regex item("'(org\\.kde\\.StatusNotifierItem-[0-9]+-[0-9]+)'");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), item);
       it != std::sregex_iterator(); ++it) {
    items.push_back((*it)[1].str());
  }
  return items;
}

std::string tray_menu_path(const std::string& item) {
  std::string reply =
      output_of("gdbus call --session --dest " + item +
                " --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
                "org.kde.StatusNotifierItem Menu");
  std::smatch path;
  if (!std::regex_search(reply, path, std::regex("objectpath '([^']+)'"))) return "";
  return path[1].str();
}

bool click_tray_item(const std::string& label) {
  // As a panel does: the item names its menu, whose layout gives the entry's id.
  for (const std::string& item : status_notifier_items()) {
    std::string menu = tray_menu_path(item);
    if (menu.empty()) continue;
    std::string layout =
        output_of("gdbus call --session --dest " + item + " --object-path " + menu +
                  " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    std::smatch entry;
    std::regex pattern("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
    if (!std::regex_search(layout, entry, pattern)) continue;
    output_of("gdbus call --session --dest " + item + " --object-path " + menu +
              " --method com.canonical.dbusmenu.Event -- " + entry[1].str() + " clicked '<0>' 0");
    return true;
  }
  return false;
}

bool call_tray_item(const std::string& method) {
  for (const std::string& item : status_notifier_items()) {
    std::string reply = output_of("gdbus call --session --dest " + item +
                                  " --object-path /StatusNotifierItem --method "
                                  "org.kde.StatusNotifierItem." +
                                  method + " 0 0");
    if (reply.find("()") != std::string::npos) return true;
  }
  return false;
}

std::string element_id(const json& element) { return element[kElementKey].get<std::string>(); }

namespace {

// WebKit ends an automated session when the web engine's network process goes, which a busy
// machine can bring about while the program starts: the engine starts another and the window
// loads its page, but the driver answers every later command with this.
bool session_ended(const json& answer) {
  return answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
         answer["error"].value("error", "") == "invalid session id";
}

// The processes below `ancestor` (its children, theirs, …) that have not ended.
std::vector<pid_t> running_descendants(pid_t ancestor) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    // "pid (comm) state ppid …", where comm may hold anything but ends at the last ')'.
    const auto end = stat.rfind(") ");
    char state = 0;
    long ppid = 0;
    if (end == std::string::npos ||
        std::sscanf(stat.c_str() + end + 2, "%c %ld", &state, &ppid) != 2 || state == 'Z') {
      continue;
    }
    children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next = {ancestor};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    for (auto [at, end] = children.equal_range(parent); at != end; ++at) {
      found.push_back(at->second);
      next.push_back(at->second);
    }
  }
  return found;
}

}  // namespace

std::string WebDriver::start(const std::string& program, std::chrono::milliseconds limit) {
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (std::string failed = open_session(program, limit); !failed.empty()) return failed;
    // Every test drives the window's own page, so a session counts once that page has loaded.
    json loaded;
    wait_until(
        [&] {
          loaded =
              execute("return location.protocol === 'app:' && document.readyState === 'complete';");
          return loaded == true || session_ended(loaded);
        },
        limit);
    if (loaded == true) return "";
    if (!session_ended(loaded)) return "the program's page did not load: " + loaded.dump();
    // The engine ended the session: that program goes, and a new one starts with a new session.
    stop();
  }
  return "the web engine ended the session " + std::to_string(kAttempts) +
         " times while the program started";
}

std::string WebDriver::open_session(const std::string& program, std::chrono::milliseconds limit) {
  std::uint16_t port = free_port();
  pid_ = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)});
  if (pid_ <= 0) return "WebKitWebDriver did not start";
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  client_->set_read_timeout(60, 0);
  bool ready = wait_until(
      [&] {
        auto status = client_->Get("/status");
        return status && status->status == 200;
      },
      limit);
  if (!ready) return "the driver never answered";
  json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
  auto created = client_->Post("/session", caps.dump(), "application/json");
  if (!created) return "no answer from the driver";
  if (created->status != 200) return created->body;
  session_ = json::parse(created->body)["value"]["sessionId"].get<std::string>();
  return "";
}

void WebDriver::stop() {
  if (!session_.empty()) client_->Delete("/session/" + session_);
  session_.clear();
  if (pid_ > 0) {
    // The driver ends the program with the session only while it still reaches the program; one
    // whose session the engine ended, or that has restarted itself, would live on and keep the
    // bridge's port from the next test.
    for (pid_t below : running_descendants(pid_)) ::kill(below, SIGKILL);
    wait_until([&] { return running_descendants(pid_).empty(); }, std::chrono::seconds(30));
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

json WebDriver::command(const std::string& method, const std::string& path, const json& body) {
  std::string url = "/session/" + session_ + path;
  httplib::Result reply =
      method == "GET" ? client_->Get(url)
                      : client_->Post(url, body.is_null() ? "{}" : body.dump(), "application/json");
  if (!reply) return json{{"error", "no answer from the driver"}};
  auto parsed = json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) return json{{"error", reply->body}};
  if (reply->status != 200) return json{{"error", parsed["value"]}};
  return parsed["value"];
}

json WebDriver::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriver::execute_async(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

json WebDriver::invoke(const std::string& name, const json& args) {
  return execute_async(
      "const done = arguments[arguments.length - 1];"
      "fetch('ipc://localhost/' + encodeURIComponent(arguments[0]), {"
      "  method: 'POST', headers: {'Content-Type': 'application/json'},"
      "  body: JSON.stringify(arguments[1])})"
      ".then(async r => done([r.status, await r.text()]))"
      ".catch(e => done(['failed', String(e)]));",
      {name, args});
}

std::optional<json> WebDriver::find(const std::string& xpath, std::chrono::milliseconds limit) {
  std::optional<json> found;
  wait_until(
      [&] {
        auto elements = command("POST", "/elements", {{"using", "xpath"}, {"value", xpath}});
        if (!elements.is_array()) return false;
        for (const auto& element : elements) {
          if (command("GET", "/element/" + element_id(element) + "/displayed") == true) {
            found = element;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

}  // namespace jorv::e2e
