#include "shell/ending_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "shell/headless/headless_shell.h"

namespace jorv::shell {
namespace {

// Reads one byte that the child reports; 0 when none comes within five seconds.
char report(int fd) {
  pollfd item{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&item, 1, 5000) == 1 && ::read(fd, &byte, 1) == 1) return byte;
  return 0;
}

// Waits for the pipe as the main loop does, through the signals that interrupt the wait.
bool wait_for_wake(int fd) {
  pollfd item{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&item, 1, 10000);
    if (n >= 0) return n == 1;
    if (errno != EINTR) return false;
  }
}

// The child's wait status once it has ended, given a minute even on a busy machine; none otherwise
// (it is killed).
std::optional<int> ended(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

// The first signal ends the program through its quit hooks; a second one while a hook holds the
// main thread (a bridge waiting for its work to settle) ends it at once, without the loop.
TEST(EndingSignals, ASecondSignalWhileEndingEndsTheProcessAtOnce) {
  int reports[2];
  ASSERT_EQ(::pipe(reports), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto wake = catch_ending_signals();
    if (!wake) ::_exit(2);
    headless::HeadlessShell shell({"jorv"});
    shell.add_quit_hook([&] {
      (void)!::write(reports[1], "h", 1);
      for (;;) ::pause();
    });
    (void)!::write(reports[1], "r", 1);
    // The main loop's part: wait for the pipe, then quit.
    if (!wait_for_wake(*wake) || take_ending_signal(*wake) != SIGTERM) ::_exit(3);
    shell.exit(0);
    ::_exit(4);
  }
  ASSERT_EQ(report(reports[0]), 'r');
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  ASSERT_EQ(report(reports[0]), 'h') << "the first signal did not reach the quit hooks";
  ASSERT_EQ(::kill(child, SIGINT), 0);
  auto status = ended(child);
  ASSERT_TRUE(status) << "the second signal did not end the process";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  ::close(reports[0]);
  ::close(reports[1]);
}

// A program started with a signal ignored (`nohup`) keeps it ignored; the others still end it.
TEST(EndingSignals, ASignalIgnoredAtStartStaysIgnored) {
  int reports[2];
  ASSERT_EQ(::pipe(reports), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    auto wake = catch_ending_signals();
    if (!wake) ::_exit(2);
    (void)!::write(reports[1], "r", 1);
    if (!wait_for_wake(*wake)) ::_exit(3);
    ::_exit(take_ending_signal(*wake) == SIGTERM ? 0 : 4);
  }
  ASSERT_EQ(report(reports[0]), 'r');
  ASSERT_EQ(::kill(child, SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  auto status = ended(child);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ::close(reports[0]);
  ::close(reports[1]);
}

}  // namespace
}  // namespace jorv::shell
