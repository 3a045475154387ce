/*
 * Turns ending signals into bytes on a pipe that the main loop can watch. The handler and the loop
 * share only two atomics, the pipe's write end and the ending flag. `note_ending` switches the
 * handler from waking the loop to ending the process.
 */
#include "shell/ending_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/fs/fs.h"

namespace jorv::shell {

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> g_ending{false};
std::atomic<int> g_wake_fd{-1};

// Only async-signal-safe calls here.
void on_ending_signal(int signal_number) {
  if (g_ending.load()) {
    // A second request while the program ends: the signal's default action ends it now.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    // The signal is blocked while its own handler runs, so `raise` would only leave it pending.
    // Unblocking it first lets the default action strike at once.
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
  }
  const int saved = errno;
  const int fd = g_wake_fd.load();
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // The pipe does not block, so a full one drops the byte; the loop already has others to wake it.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

std::expected<int, std::string> catch_ending_signals() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(fs::error_text(errno));
  }
  // Stored before any handler is installed, so that the first signal finds the pipe.
  g_wake_fd.store(pipe_fds[1]);
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kEndingSignals) sigaddset(&action.sa_mask, signal_number);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kEndingSignals) {
    struct sigaction inherited {};
    if (::sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
      continue;
    }
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      return std::unexpected(fs::error_text(errno));
    }
  }
  return pipe_fds[0];
}

int take_ending_signal(int fd) {
  int first = 0;
  unsigned char bytes[16];
  for (;;) {
    ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n > 0) {
      if (first == 0) first = bytes[0];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return first;
  }
}

void note_ending() { g_ending.store(true); }

}  // namespace jorv::shell
