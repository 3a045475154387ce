#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "temp_home.h"

namespace jorv::shell {
namespace {

class Launches {
 public:
  void add(SecondLaunch launch) {
    std::lock_guard lock(mutex_);
    launches_.push_back(std::move(launch));
    changed_.notify_all();
  }
  std::vector<SecondLaunch> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return launches_.size() >= count; });
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondLaunch> launches_;
};

TEST(SingleInstance, SocketPathLivesInTheRuntimeFolder) {
  testing::TempHome home;
  EXPECT_EQ(single_instance_socket_path("co.jorvstudio.main"),
            home.root() / "co.jorvstudio.main.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(single_instance_socket_path("co.jorvstudio.main").filename(),
            "co.jorvstudio.main-" + std::to_string(::getuid()) + ".sock");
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
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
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

TEST(SingleInstance, ATooLongPathFails) {
  auto outcome = acquire_single_instance("/tmp/" + std::string(200, 'x'), {{"jorv"}, "/"}, nullptr);
  EXPECT_FALSE(outcome.has_value());
}

}  // namespace
}  // namespace jorv::shell
