#include "shell/single_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/headless/headless_shell.h"
#include "shell/plugins.h"
#include "temp_home.h"

extern char** environ;

namespace jorv::shell {
namespace {

sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  return address;
}

// A stream socket bound at `path`, not yet listening; -1 when it cannot be bound.
int bind_socket_at(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unix_address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Launches {
 public:
  void add(SecondLaunch launch) {
    std::lock_guard lock(mutex_);
    launches_.push_back(std::move(launch));
    changed_.notify_all();
  }
  // Returns as soon as `count` have come; the limit only ends a wait for one that never comes.
  std::vector<SecondLaunch> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return launches_.size() >= count; });
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondLaunch> launches_;
};

TEST(SingleInstance, SocketPathLivesInAFolderOfThisUserAlone) {
  testing::TempHome home;
  EXPECT_EQ(single_instance_socket_path("co.jorvstudio.main"),
            home.root() / "co.jorvstudio.main.sock");
  // Without a usable runtime folder, a folder below the home folder, never one in /tmp.
  const auto per_user =
      home.root() / ".cache" / "co.jorvstudio.main.instance" / "co.jorvstudio.main.sock";
  ::chmod(home.root().c_str(), 0755);
  EXPECT_EQ(single_instance_socket_path("co.jorvstudio.main"), per_user);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(single_instance_socket_path("co.jorvstudio.main"), per_user);
  ::setenv("XDG_CACHE_HOME", (home.root() / "cache").c_str(), 1);
  EXPECT_EQ(single_instance_socket_path("co.jorvstudio.main"),
            home.root() / "cache" / "co.jorvstudio.main.instance" / "co.jorvstudio.main.sock");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(single_instance_socket_path("co.jorvstudio.main").error(),
            "the single-instance folder cannot be placed: no home folder");
}

// Another account that made the name a start once used in /tmp before this user did cannot keep
// the program from starting: the name is no longer used.
TEST(SingleInstance, ASquattedNameInTmpDoesNotStopAStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account; skipped";
  testing::TempHome home;
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string identifier = "co.jorvstudio.squat" + std::to_string(::getpid());
  const std::filesystem::path squatted = "/tmp/" + identifier + "-" + std::to_string(::geteuid());
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    ::_exit(::mkdir(squatted.c_str(), 0755) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other account made nothing";

  auto path = single_instance_socket_path(identifier);
  ASSERT_TRUE(path) << path.error();
  auto outcome = acquire_single_instance(*path, {{"jorv"}, "/"}, nullptr);
  std::filesystem::remove(squatted);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->handed_over);
  EXPECT_TRUE(path->native().starts_with(home.root().native())) << *path;
  struct stat info;
  ASSERT_EQ(::lstat(path->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(SingleInstance, TheSocketFolderIsMadePrivateAndCheckedBeforeUse) {
  testing::TempHome home;
  auto missing = home.root() / "made";
  auto made = acquire_single_instance(missing / "app.sock", {{"jorv"}, "/"}, nullptr);
  ASSERT_TRUE(made.has_value()) << made.error();
  struct stat info;
  ASSERT_EQ(::lstat(missing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* fault;
    bool needs_root;
  };
  const Case cases[] = {
      {"wide",
       [](const auto& f) { std::filesystem::create_directory(f), ::chmod(f.c_str(), 0755); },
       "other users may use it (mode 0755)", false},
      {"group",
       [](const auto& f) { std::filesystem::create_directory(f), ::chmod(f.c_str(), 0710); },
       "other users may use it (mode 0710)", false},
      {"link",
       [&](const auto& f) {
         std::filesystem::create_directory(home.root() / "target");
         std::filesystem::create_directory_symlink(home.root() / "target", f);
       },
       "it is not a folder", false},
      {"foreign",
       [](const auto& f) {
         std::filesystem::create_directory(f);
         ::chmod(f.c_str(), 0700);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user", true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "not root: the case '" << c.name << "' is skipped\n";
      continue;
    }
    auto folder = home.root() / c.name;
    c.prepare(folder);
    auto outcome = acquire_single_instance(folder / "app.sock", {{"jorv"}, "/"}, nullptr);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error(),
              "the single-instance folder " + folder.string() + " is not used: " + c.fault);
    EXPECT_FALSE(std::filesystem::exists(folder / "app.sock")) << c.name;
  }
}

TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndWorkingDirectory) {
  testing::TempHome home;
  auto path = home.root() / "app.sock";
  Launches launches;
  auto first = acquire_single_instance(path, {{"jorv"}, "/"},
                                       [&](SecondLaunch l) { launches.add(std::move(l)); });
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->handed_over);
  ASSERT_NE(first->listener, nullptr);

  SecondLaunch second{{"jorv", "--autostart", "caf\xc3\xa9"}, "/work/dir"};
  auto handed = acquire_single_instance(path, second, nullptr);
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_TRUE(handed->handed_over);
  EXPECT_EQ(handed->listener, nullptr);

  auto third = acquire_single_instance(path, {{"jorv"}, "/tmp"}, nullptr);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->handed_over);

  auto got = launches.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], second);
  EXPECT_EQ(got[1].cwd, "/tmp");
}

TEST(SingleInstance, AStaleSocketFileIsTakenOver) {
  testing::TempHome home;
  auto path = home.root() / "app.sock";
  {
    // A socket bound and closed without removing its file, as a crashed run leaves it.
    int fd = bind_socket_at(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  auto outcome = acquire_single_instance(path, {{"jorv"}, "/"}, nullptr);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->handed_over);
  EXPECT_NE(outcome->listener, nullptr);
}

TEST(SingleInstance, ClosingReleasesTheSocketForTheNextStart) {
  testing::TempHome home;
  auto path = home.root() / "app.sock";
  auto first = acquire_single_instance(path, {{"jorv"}, "/"}, nullptr);
  ASSERT_TRUE(first.has_value());
  first->listener->close();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto next = acquire_single_instance(path, {{"jorv"}, "/"}, nullptr);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->handed_over);
}

// Connects to `path` and sends `bytes` without ending the message; -1 when nobody listens.
int connect_and_send(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unix_address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Runs `start` in a child process and answers its exit status, or -1 when it has not ended
// within `limit` (the child is then killed).
template <typename Start>
int exit_status_within(std::chrono::milliseconds limit, Start start) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(start());
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

TEST(SingleInstance, AClientThatStallsHalfWayDoesNotHoldUpTheNextStart) {
  testing::TempHome home;
  auto path = home.root() / "app.sock";
  Launches launches;
  auto first = acquire_single_instance(path, {{"jorv"}, "/"},
                                       [&](SecondLaunch l) { launches.add(std::move(l)); });
  ASSERT_TRUE(first.has_value()) << first.error();
  int stalled = connect_and_send(path, R"({"args":[])");
  ASSERT_GE(stalled, 0);

  auto start = std::chrono::steady_clock::now();
  int status = exit_status_within(std::chrono::seconds(5), [&] {
    auto outcome = acquire_single_instance(path, {{"jorv", "again"}, "/here"}, nullptr);
    return outcome && outcome->handed_over ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "the start did not end within 5 s";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto got = launches.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (SecondLaunch{{"jorv", "again"}, "/here"}));
  ::close(stalled);
}

TEST(SingleInstance, TheRunningProgramDropsAClientThatStalls) {
  testing::TempHome home;
  auto path = home.root() / "app.sock";
  auto first =
      acquire_single_instance(path, {{"jorv"}, "/"}, nullptr, std::chrono::milliseconds(200));
  ASSERT_TRUE(first.has_value()) << first.error();
  int stalled = connect_and_send(path, R"({"args":[])");
  ASSERT_GE(stalled, 0);
  auto start = std::chrono::steady_clock::now();
  pollfd item{stalled, POLLIN, 0};
  ASSERT_EQ(::poll(&item, 1, 3000), 1) << "the stalled client was never dropped";
  char byte;
  EXPECT_EQ(::recv(stalled, &byte, 1, 0), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  ::close(stalled);
}

// A running instance that is stopped (or hung) keeps its socket: the next start says so and ends
// instead of running beside it, and once the first runs on it hears later starts again.
TEST(SingleInstance, AStoppedInstanceIsNeitherTakenOverNorJoinedByATwin) {
  testing::TempHome home;
  auto path = home.root() / "app.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t first = ::fork();
  if (first == 0) {
    auto outcome = acquire_single_instance(path, {{"jorv"}, "/"}, nullptr);
    if (!outcome || outcome->listener == nullptr) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  // A failed expectation must not leave a stopped child behind: it holds the test's output open.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } kill_at_end{first};
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  struct stat before;
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  // The signal is only queued when kill returns; a listening thread on another core could still
  // answer until the kernel reports the child stopped.
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, WUNTRACED), first);
  ASSERT_TRUE(WIFSTOPPED(status));

  const auto start = std::chrono::steady_clock::now();
  auto outcome =
      acquire_single_instance(path, {{"jorv"}, "/"}, nullptr, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "another instance is running but is not responding: nothing answered at " +
                path.string() + " within 300 ms");
  EXPECT_LT(took, std::chrono::seconds(2));
  struct stat after;
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the stopped instance's socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Resumed, the first instance is the one a later start reaches.
  ASSERT_EQ(::kill(first, SIGCONT), 0);
  auto next = acquire_single_instance(path, {{"jorv"}, "/"}, nullptr);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(next->handed_over);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Through the shell: a listener that takes connections but never acknowledges fails the start
// with the shell's error, which the program reports as fatal.
TEST(SingleInstance, AStartAtAMuteListenerFailsTheShell) {
  testing::TempHome home;
  auto path = home.root() / "co.jorvstudio.main.sock";
  int mute = bind_socket_at(path);
  ASSERT_GE(mute, 0);
  ASSERT_EQ(::listen(mute, 8), 0);

  headless::HeadlessShell second({"jorv", "again"});
  second.add_plugin(single_instance_plugin(nullptr));
  AppSpec spec;
  spec.identifier = "co.jorvstudio.main";
  auto status = second.run(spec);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(),
            "failed to initialise plugin `single-instance`: another instance is running but is "
            "not responding: nothing answered at " +
                path.string() + " within 2000 ms");
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(mute);
}

TEST(SingleInstance, NothingIsHandedToAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user; skipped";
  testing::TempHome home;
  auto path = home.root() / "app.sock";
  char pattern[] = "/tmp/jorv-foreign-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path foreign_dir = pattern;
  ::chmod(pattern, 0777);
  auto foreign_socket = foreign_dir / "s.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  pid_t child = ::fork();
  if (child == 0) {
    // Another user listens, takes one connection and reports how many bytes it got.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(251);
    int fd = bind_socket_at(foreign_socket);
    if (fd < 0) ::_exit(252);
    if (::listen(fd, 8) != 0) ::_exit(253);
    (void)!::write(ready[1], "r", 1);
    pollfd item{fd, POLLIN, 0};
    if (::poll(&item, 1, 5000) != 1) ::_exit(250);
    int client = ::accept(fd, nullptr, nullptr);
    std::size_t total = 0;
    char buffer[256];
    item = {client, POLLIN, 0};
    while (::poll(&item, 1, 5000) == 1) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::_exit(static_cast<int>(std::min<std::size_t>(total, 200)));
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The foreign socket is planted in this user's folder, where only root could put it.
  std::filesystem::rename(foreign_socket, path);

  auto outcome = acquire_single_instance(path, {{"jorv", "--secret"}, "/home/me"}, nullptr);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the single-instance socket " + path.string() +
                                 " belongs to another account (uid 65534)");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bytes the other user received";
  ::close(ready[0]);
  ::close(ready[1]);
  std::filesystem::remove_all(foreign_dir);
}

// The web engine makes <cache>/<identifier> open to everyone (0755) at a start that used the
// runtime folder; a later start without that folder (su, ssh) must not stumble on it.
TEST(SingleInstance, AStartWithoutTheRuntimeFolderRunsAfterTheWebEngineMadeItsCache) {
  testing::TempHome home;
  auto with_runtime = single_instance_socket_path("co.jorvstudio.main");
  ASSERT_TRUE(with_runtime);
  auto first = acquire_single_instance(*with_runtime, {{"jorv"}, "/"}, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error();
  first->listener->close();
  const auto engine_cache = home.root() / ".cache" / "co.jorvstudio.main";
  std::filesystem::create_directories(engine_cache);
  ::chmod(engine_cache.c_str(), 0755);

  ::unsetenv("XDG_RUNTIME_DIR");
  auto without_runtime = single_instance_socket_path("co.jorvstudio.main");
  ASSERT_TRUE(without_runtime);
  auto second = acquire_single_instance(*without_runtime, {{"jorv"}, "/"}, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(second->listener, nullptr);
}

// Socket addresses hold fewer than 108 bytes; a longer path is reached through its folder.
TEST(SingleInstance, ASocketPathOf108BytesOrMoreWorks) {
  testing::TempHome home;
  const auto folder = home.root() / std::string(120, 'd');
  const auto path = folder / "co.jorvstudio.main.sock";
  ASSERT_GE(path.native().size(), 108u);
  Launches launches;
  auto first = acquire_single_instance(path, {{"jorv"}, "/"},
                                       [&](SecondLaunch l) { launches.add(std::move(l)); });
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_NE(first->listener, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));

  auto second = acquire_single_instance(path, {{"jorv", "again"}, "/"}, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_EQ(launches.wait_for(1).size(), 1u);
  first->listener->close();
  EXPECT_FALSE(std::filesystem::exists(path));

  // A name that even its folder cannot bring below the limit still fails, and says so.
  const auto too_long = folder / (std::string(100, 'n') + ".sock");
  auto refused = acquire_single_instance(too_long, {{"jorv"}, "/"}, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the single-instance socket path is too long: " + too_long.string());
}

// An instance that ends while a start talks to it never takes the start with it: the start
// counts only an acknowledgement, and otherwise comes back and takes over.
TEST(SingleInstance, AStartThatAnEndingInstanceDropsTakesOver) {
  struct Case {
    const char* name;
    bool accepts;  // the instance reads the message before it ends; else it is still queued
  };
  for (const Case& c :
       {Case{"read, then ended", true}, Case{"ended with the start queued", false}}) {
    testing::TempHome home;
    auto path = home.root() / "app.sock";
    int listening = bind_socket_at(path);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(::listen(listening, 8), 0);

    std::optional<std::expected<SingleInstanceOutcome, std::string>> outcome;
    std::thread start([&] {
      outcome = acquire_single_instance(path, {{"jorv", "late"}, "/"}, nullptr);
    });
    pollfd item{listening, POLLIN, 0};
    ASSERT_EQ(::poll(&item, 1, 10000), 1) << c.name;
    int client = -1;
    if (c.accepts) {
      client = ::accept(listening, nullptr, nullptr);
      ASSERT_GE(client, 0);
      char buffer[4096];
      // The whole message, ended by the start's shutdown.
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
    }
    // The instance ends as a program that quits: its name goes, then its sockets.
    ::unlink(path.c_str());
    ::close(listening);
    if (client >= 0) ::close(client);
    start.join();
    ASSERT_TRUE(outcome.has_value() && outcome->has_value())
        << c.name << ": " << (outcome ? outcome->error() : "no outcome");
    EXPECT_FALSE((*outcome)->handed_over) << c.name;
    EXPECT_NE((*outcome)->listener, nullptr) << c.name;
  }
}

// The real listener closing while starts arrive: a start is handed over only when the instance
// passed its launch on; otherwise it runs as the next instance.
TEST(SingleInstance, NoStartRacingTheInstancesEndIsLost) {
  testing::TempHome home;
  auto path = home.root() / "app.sock";
  for (int round = 0; round < 60; ++round) {
    Launches launches;
    auto first = acquire_single_instance(path, {{"jorv"}, "/"},
                                         [&](SecondLaunch l) { launches.add(std::move(l)); });
    ASSERT_TRUE(first.has_value() && first->listener) << round;
    std::optional<std::expected<SingleInstanceOutcome, std::string>> outcome;
    std::thread start([&] { outcome = acquire_single_instance(path, {{"jorv"}, "/"}, nullptr); });
    // Each round closes a little later, to meet the start at another step of its hand-over.
    std::this_thread::sleep_for(std::chrono::microseconds(25 * round));
    first->listener->close();
    start.join();
    ASSERT_TRUE(outcome && outcome->has_value())
        << round << ": " << (outcome ? outcome->error() : "");
    if ((*outcome)->handed_over) {
      EXPECT_EQ(launches.wait_for(1).size(), 1u) << "round " << round << ": the start was lost";
    } else {
      ASSERT_NE((*outcome)->listener, nullptr) << round;
      (*outcome)->listener->close();
    }
  }
}

// Quitting begins at the quit request, but the exit hooks run only once the loop has ended: a start
// acknowledged in between would have its window dropped as the program ends. From the request on,
// a start already connected is ended without an acknowledgement and a later one takes over once the
// exit hooks have run.
TEST(SingleInstance, AStartAfterQuitWasAskedForIsNotTakenButTakesOver) {
  testing::TempHome home;
  std::atomic<int> taken = 0;
  headless::HeadlessShell running({"jorv"});
  running.add_plugin(single_instance_plugin(
      [&](const AppHandle&, std::vector<std::string>, std::string) { ++taken; }));
  AppSpec spec;
  spec.identifier = "co.jorvstudio.main";
  ASSERT_TRUE(running.run(spec).has_value());
  const auto path = home.root() / "co.jorvstudio.main.sock";
  auto before = acquire_single_instance(path, {{"jorv"}, "/"}, nullptr);
  ASSERT_TRUE(before.has_value() && before->handed_over);

  // Connected before the request, its message sent after it.
  int halfway = connect_and_send(path, "");
  ASSERT_GE(halfway, 0);
  running.exit(0);
  const std::string message = R"({"args":["jorv","halfway"],"cwd":"/"})";
  ASSERT_EQ(::send(halfway, message.data(), message.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(message.size()));
  ::shutdown(halfway, SHUT_WR);
  char byte = 0;
  EXPECT_EQ(::recv(halfway, &byte, 1, 0), 0) << "acknowledged after the quit request";
  ::close(halfway);

  // A later start takes over once the ending instance has let go of its socket at the very end.
  std::optional<std::expected<SingleInstanceOutcome, std::string>> after;
  std::thread start([&] {
    after = acquire_single_instance(path, {{"jorv", "late"}, "/"}, nullptr);
  });
  running.run_exit_hooks();
  start.join();
  ASSERT_TRUE(after && after->has_value()) << (after ? after->error() : "no outcome");
  EXPECT_FALSE((*after)->handed_over);
  ASSERT_NE((*after)->listener, nullptr);
  EXPECT_EQ(taken, 1);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Starts that cannot go on say what they found.
TEST(SingleInstance, AFailedStartNamesWhatStandsAtTheSocketsPlace) {
  testing::TempHome home;
  const auto folder_at_place = home.root() / "folder.sock";
  std::filesystem::create_directory(folder_at_place);
  auto refused = acquire_single_instance(folder_at_place, {{"jorv"}, "/"}, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "a folder is at the single-instance socket's place: " + folder_at_place.string());

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's socket; skipped";
  // Another account's socket, left without a listener, in a folder this account can reach.
  char pattern[] = "/tmp/jorv-foreign-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path foreign_dir = pattern;
  ::chmod(pattern, 0777);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    ::umask(022);
    ::_exit(bind_socket_at(foreign_dir / "s.sock") >= 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto path = home.root() / "app.sock";
  std::filesystem::rename(foreign_dir / "s.sock", path);
  std::filesystem::remove_all(foreign_dir);
  // Root itself may connect anywhere; the start runs as an ordinary account.
  child = ::fork();
  if (child == 0) {
    ::chown(home.root().c_str(), 65533, 65533);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(1);
    auto outcome = acquire_single_instance(path, {{"jorv"}, "/"}, nullptr);
    const std::string expected =
        "the single-instance socket " + path.string() + " belongs to another account (uid 65534)";
    if (outcome.has_value()) ::_exit(3);
    if (outcome.error() != expected) {
      std::cerr << outcome.error() << "\n";
      ::_exit(4);
    }
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(std::filesystem::exists(path)) << "another account's socket was removed";
}

// Runs `argv` with its standard output in `output`; -1 when it cannot start.
pid_t spawn_with_output(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The first line of `path` once one has been written within a minute; empty otherwise.
std::string first_line(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    if (std::getline(in, line) && in) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Starts racing after the running instance was killed, each slowed down for 400 ms just before it
// removes the dead socket: exactly one takes over, and the others hand over to it.
TEST(SingleInstance, OfStartsRacingAfterACrashExactlyOneRuns) {
  const std::string strace = "/usr/bin/strace";
  if (std::system((strace + " -o /dev/null /bin/true >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "strace cannot trace here; skipped";
  }
  testing::TempHome home;
  const std::string identifier = "co.jorvstudio.race";
  const auto crashed_out = home.root() / "crashed.out";
  // Time enough for the slowed starts on a busy machine.
  const std::string time_out_ms = "10000";
  const pid_t crashed =
      spawn_with_output({SINGLE_INSTANCE_START, identifier, time_out_ms}, crashed_out);
  ASSERT_GT(crashed, 0);
  ASSERT_TRUE(first_line(crashed_out).starts_with("primary")) << first_line(crashed_out);
  ::kill(crashed, SIGKILL);
  ::waitpid(crashed, nullptr, 0);
  auto paths = single_instance_socket_paths(identifier);
  ASSERT_TRUE(paths && paths->size() == 2u);
  for (const auto& path : *paths) ASSERT_TRUE(std::filesystem::exists(path)) << path;

  constexpr int kStarts = 5;
  std::vector<pid_t> tracers;
  for (int i = 0; i < kStarts; ++i) {
    tracers.push_back(spawn_with_output(
        {strace, "-f", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
         "inject=unlinkat:delay_enter=400000", SINGLE_INSTANCE_START, identifier, time_out_ms},
        home.root() / ("start-" + std::to_string(i) + ".out")));
    ASSERT_GT(tracers.back(), 0);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < kStarts; ++i) {
    lines.push_back(first_line(home.root() / ("start-" + std::to_string(i) + ".out")));
  }
  // Only now, with every start settled, may the one that runs go.
  int primaries = 0;
  int handed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("primary ")) {
      ++primaries;
      ::kill(std::stoi(lines[i].substr(8)), SIGKILL);
    } else if (lines[i] == "handed") {
      ++handed;
    } else if (lines[i].empty()) {
      ::kill(tracers[i], SIGKILL);
    }
    ::waitpid(tracers[i], nullptr, 0);
  }
  EXPECT_EQ(primaries, 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(handed, kStarts - 1) << ::testing::PrintToString(lines);
}

// An instance whose quit is under way turns starts away but holds its place until its last work is
// done: a start then neither hands over (it would be dropped) nor runs beside it, also beyond the
// hand-over's time-out, and runs as the next instance once the ending one has let go.
TEST(SingleInstance, AStartDuringAQuitWaitsForTheEndingInstanceAndThenRuns) {
  testing::TempHome home;
  const std::string identifier = "co.jorvstudio.quitting";
  auto paths = single_instance_socket_paths(identifier);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  std::atomic<int> taken = 0;
  auto ending = acquire_single_instance(*paths, {{"jorv"}, "/"}, [&](SecondLaunch) { ++taken; });
  ASSERT_TRUE(ending.has_value() && ending->listener);
  ending->listener->refuse();

  const auto out = home.root() / "start.out";
  const pid_t start = spawn_with_output({SINGLE_INSTANCE_START, identifier, "2000"}, out);
  ASSERT_GT(start, 0);
  auto written = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  int status = 0;
  EXPECT_EQ(::waitpid(start, &status, WNOHANG), 0) << "the start ended: " << written();
  EXPECT_EQ(written(), "") << "the start went on while the instance was ending";

  ending->listener->close();
  EXPECT_TRUE(first_line(out).starts_with("primary ")) << written();
  EXPECT_EQ(::waitpid(start, &status, WNOHANG), 0) << "the running start ended: " << written();
  ::kill(start, SIGTERM);
  ASSERT_EQ(::waitpid(start, &status, 0), start);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << written();
  EXPECT_EQ(taken, 0);
}

}  // namespace
}  // namespace jorv::shell
