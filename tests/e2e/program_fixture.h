// A test that starts the real program itself: private folders, a session bus, a virtual display
// and a network of its own, and every program it started ended with its process group when the
// test ends.

#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace jorv::e2e {

class ProgramE2E : public ::testing::Test {
 protected:
  // `prefix` names the test's folder.
  explicit ProgramE2E(std::string prefix) : prefix_(std::move(prefix)) {}

  // A fixture that extends this one returns from its own SetUp when this one skipped.
  void SetUp() override {
    if (!in_own_network()) GTEST_SKIP() << own_network_failure();
    root_ = make_temp_dir(prefix_);
    ASSERT_FALSE(root_.empty());
    use_private_folders(root_, root_);
    ASSERT_TRUE(bus_.start()) << "no session bus";
    // A display of its own, whose keyboard focus no other test's window takes.
    ASSERT_TRUE(display_->start()) << "Xvfb could not start a virtual display";
  }

  void TearDown() override {
    driver_.stop();
    for (pid_t pid : started_) {
      ::kill(-pid, SIGKILL);
      (void)wait_exit(pid, std::chrono::seconds(10));
    }
    display_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path log() const { return root_ / "program.log"; }

  // The status of a program started here, once it has ended within `limit`.
  std::optional<int> ended_within(pid_t pid, std::chrono::milliseconds limit) {
    auto status = wait_exit(pid, limit);
    if (status) std::erase(started_, pid);
    return status;
  }

  std::filesystem::path root_;
  SessionBus bus_;
  std::optional<VirtualDisplay> display_{std::in_place};
  WebDriver driver_;
  // Started with `start_program`, each in a process group of its own.
  std::vector<pid_t> started_;

 private:
  std::string prefix_;
};

}  // namespace jorv::e2e
