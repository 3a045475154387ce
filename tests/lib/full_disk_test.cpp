#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "lib/prefs.h"
#include "login/identity.h"
#include "support/fs/fs.h"

namespace jorv::lib {
namespace {

namespace stdfs = std::filesystem;

// A small tmpfs as the whole data home, so that a test can fill it to the last byte.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "mounting a small tmpfs needs root; full-disk test skipped";
    char pattern[] = "/tmp/jorv-full-disk-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      stdfs::remove(root_);
      root_.clear();
      GTEST_SKIP() << "tmpfs could not be mounted here; full-disk test skipped";
    }
    if (const char* v = ::getenv("XDG_DATA_HOME")) old_xdg_ = v;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    if (root_.empty()) return;
    if (old_xdg_) {
      ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::umount(root_.c_str());
    stdfs::remove(root_);
  }

  // Writes a filler file until the file system has no byte left.
  void fill() {
    std::string chunk(4096, 'f');
    auto filler = root_ / "filler";
    FILE* out = std::fopen(filler.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IONBF, 0);
    while (std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size()) {
    }
    // The last partial page, byte by byte.
    while (std::fwrite("f", 1, 1, out) == 1) {
    }
    std::fclose(out);
  }

  std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  stdfs::path root_;
  std::optional<std::string> old_xdg_;
  shell::AppHandle app_{nullptr, "co.jorvstudio.main"};
};

TEST_F(FullDiskTest, FailedSavesLeaveTheOldFilesAndNoTemporary) {
  const auto dir = root_ / "Jorv Studio" / "App";
  ASSERT_TRUE(login::save_user_identity_command(
      app_, {.userId = "u-1", .email = "a@x.io", .token = "small"}));
  const std::string old_identity = fs::read_bytes(dir / "razur.json").value();
  fill();

  // A first write of the preferences must not leave an empty prefs.json behind: its mere
  // existence stops launch at login from being switched on at the next start.
  write_prefs(app_, Prefs{true});
  EXPECT_FALSE(stdfs::exists(dir / "prefs.json"));

  // An identity that needs more room than the old one fails and leaves the old one readable.
  auto saved = login::save_user_identity_command(
      app_, {.userId = "u-2", .email = "b@x.io", .token = std::string(9000, 't')});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
  EXPECT_EQ(fs::read_bytes(dir / "razur.json").value(), old_identity);
  EXPECT_TRUE(login::read_user_identity(app_));

  EXPECT_EQ(names_in(dir), std::set<std::string>{"razur.json"});
}

TEST_F(FullDiskTest, AFailedFirstSaveLeavesNoIdentityFile) {
  const auto dir = root_ / "Jorv Studio" / "App";
  write_prefs(app_, Prefs{false});
  ASSERT_TRUE(stdfs::exists(dir / "prefs.json"));
  fill();

  auto saved = login::save_user_identity_command(
      app_, {.userId = "u-1", .email = "a@x.io", .token = std::string(5000, 't')});
  ASSERT_FALSE(saved);
  EXPECT_EQ(login::read_user_identity(app_).error(), "razur.json not found");
  write_prefs(app_, Prefs{true});
  EXPECT_FALSE(read_prefs(app_));
  EXPECT_EQ(fs::read_bytes(dir / "prefs.json").value(), R"({"launch_in_background":false})");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"prefs.json"});
}

}  // namespace
}  // namespace jorv::lib
