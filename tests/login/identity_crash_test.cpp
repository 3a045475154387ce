#include "login/identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "fakes/data_home.h"
#include "support/fs/fs.h"

namespace jorv::login {
namespace {

// A process killed in the middle of saving must leave the identity it had or the one it was
// writing, never a truncated or half-written file that signs the user out.
TEST(IdentityCrash, KilledWhileSavingLeavesTheOldOrTheNewIdentity) {
  fakes::TempDataHome home;
  auto app = home.app();
  const SaveUserIdentityRequest first{.userId = "u-1", .email = "a@x.io", .token = "token-one"};
  // A longer token makes the write take several system calls' worth of time.
  const SaveUserIdentityRequest second{
      .userId = "u-2", .email = "b@x.io", .token = std::string(20000, 't')};
  ASSERT_TRUE(save_user_identity_command(app, first));
  const auto file = home.data_dir() / "razur.json";
  const std::string old_bytes = fs::read_bytes(file).value();
  ASSERT_TRUE(save_user_identity_command(app, second));
  const std::string new_bytes = fs::read_bytes(file).value();
  ASSERT_TRUE(save_user_identity_command(app, first));

  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int partial = 0;
  for (int round = 0; round < 300; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (bool flip = false;; flip = !flip) {
        (void)save_user_identity_command(app, flip ? first : second);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto bytes = fs::read_bytes(file);
    ASSERT_TRUE(bytes) << bytes.error();
    if (*bytes != old_bytes && *bytes != new_bytes) {
      ++partial;
      ADD_FAILURE() << "round " << round << ": razur.json holds " << bytes->size() << " bytes";
      if (partial > 3) break;
      ASSERT_TRUE(save_user_identity_command(app, first));
    }
    ASSERT_TRUE(read_user_identity(app)) << "round " << round;
  }
  // A kill can leave a temporary behind, but never one that others could read the token from.
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) {
    struct stat info;
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
  }
}

}  // namespace
}  // namespace jorv::login
