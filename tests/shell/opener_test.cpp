/*
 * Checks how an address becomes an argument list and how a program is started apart from the test
 * process. The command builder is compared as plain vectors, with nothing run. The launcher is run
 * for real, first for its result alone, then with a helper whose process id is picked up through a
 * temporary path so that its open descriptors can be listed.
 */
#include "shell/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sleeper.h"
#include "common/temp_dir.h"

namespace jorv::shell {
namespace {

TEST(Opener, CommandPassesTheAddressAsOneArgumentWithoutAShell) {
  EXPECT_EQ(open_url_command("https://docs.test/a b;rm -rf ~", std::nullopt),
            (std::vector<std::string>{"xdg-open", "https://docs.test/a b;rm -rf ~"}));
  EXPECT_EQ(open_url_command("mailto:x@y.test", std::string("thunderbird")),
            (std::vector<std::string>{"thunderbird", "mailto:x@y.test"}));
}

TEST(Opener, SpawnDetachedReportsAProgramThatCannotStart) {
  EXPECT_TRUE(spawn_detached({"true"}).has_value());
  auto missing = spawn_detached({"/nonexistent/jorv-opener"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(spawn_detached({}).has_value());
}

class OpenerStartTest : public test_support::TempDirTest {
 protected:
  OpenerStartTest() : TempDirTest("opener-start") {}
};

// What the opener starts (a browser) runs on after the program: a descriptor left open without
// close-on-exec, as a library may leave one, must not pass to it.
TEST_F(OpenerStartTest, TheStartedProgramGetsStandardInputOutputAndErrorOnly) {
  int left_open[2];
  ASSERT_EQ(::pipe(left_open), 0);
  // The pipe has to be open across this call. Both ends are closed before the result is asserted,
  // so a failed start leaves none behind.
  const auto started = spawn_detached(test_support::sleeper_command(at("pid")));
  ::close(left_open[0]);
  ::close(left_open[1]);
  ASSERT_TRUE(started) << started.error();
  std::optional<pid_t> pid;
  // Waits up to 600 times 50 ms, about 30 seconds; the assignment inside the condition keeps the
  // id once it appears.
  for (int i = 0; i < 600 && !(pid = test_support::sleeper_pid(at("pid"))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(pid) << "the started program did not run";
  const auto descriptors = test_support::sleeper_descriptors(*pid, std::chrono::seconds(30));
  ::kill(*pid, SIGKILL);
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace jorv::shell
