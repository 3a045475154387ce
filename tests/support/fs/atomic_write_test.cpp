#include "support/fs/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <string>

#include "common/temp_dir.h"

namespace jorv::fs {
namespace {

namespace stdfs = std::filesystem;

class ReplaceFileTest : public test_support::TempDirTest {
 protected:
  ReplaceFileTest() : TempDirTest("jorv-replace-test") {}
  void SetUp() override {
    TempDirTest::SetUp();
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    TempDirTest::TearDown();
  }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  mode_t old_umask_ = 0;
};

TEST_F(ReplaceFileTest, WritesTheExactBytesWithTheirModeAndNoTemporary) {
  auto file = root_ / "prefs.json";
  ASSERT_TRUE(replace_file(file, R"({"launch_in_background":true})"));
  EXPECT_EQ(slurp(file), R"({"launch_in_background":true})");
  EXPECT_EQ(mode_of(file), 0644u);

  // An existing wider file is replaced by one that is private from its first byte on, also
  // under a mask that would narrow the bits further.
  ASSERT_TRUE(replace_file(file, "", 0666));
  ::chmod(file.c_str(), 0666);
  ::umask(0277);
  ASSERT_TRUE(replace_file(file, "secret", 0600, ModeRule::exact));
  EXPECT_EQ(slurp(file), "secret");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(root_), std::set<std::string>{"prefs.json"});
}

// A rewritten file keeps the bits that its owner gave it, narrower or wider than a new file's;
// the exact rule still sets its own.
TEST_F(ReplaceFileTest, ARewrittenFileKeepsItsMode) {
  const auto file = root_ / "report.txt";
  for (const mode_t kept : {0600u, 0640u, 0666u}) {
    ASSERT_TRUE(write_file(file, "old"));
    ASSERT_EQ(::chmod(file.c_str(), kept), 0);
    ASSERT_TRUE(replace_regular_file(file, "new"));
    EXPECT_EQ(mode_of(file), kept);
    ASSERT_TRUE(replace_file(file, "newer"));
    EXPECT_EQ(mode_of(file), kept);
    EXPECT_EQ(slurp(file), "newer");
  }
  ASSERT_TRUE(replace_file(file, "secret", 0600, ModeRule::exact));
  EXPECT_EQ(mode_of(file), 0600u);
  // What a link pointed at is not the file replaced: the new file is made as a new one.
  ASSERT_TRUE(write_file(root_ / "target", "t"));
  ASSERT_EQ(::chmod((root_ / "target").c_str(), 0600), 0);
  stdfs::create_symlink(root_ / "target", root_ / "link.txt");
  ASSERT_TRUE(replace_regular_file(root_ / "link.txt", "new"));
  EXPECT_EQ(mode_of(root_ / "link.txt"), 0644u);
}

TEST_F(ReplaceFileTest, ALinkIsReplacedNotFollowed) {
  auto elsewhere = root_ / "elsewhere";
  ASSERT_TRUE(write_file(elsewhere, "keep"));
  stdfs::create_symlink(elsewhere, root_ / "razur.json");
  ASSERT_TRUE(replace_file(root_ / "razur.json", "new", 0600, ModeRule::exact));
  EXPECT_FALSE(stdfs::is_symlink(root_ / "razur.json"));
  EXPECT_EQ(slurp(at("razur.json")), "new");
  EXPECT_EQ(slurp(elsewhere), "keep");
}

TEST_F(ReplaceFileTest, FailuresLeaveTheOldStateAndNoTemporary) {
  // No folder: nothing is created.
  auto missing = replace_file(root_ / "gone" / "void.json", "[]");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(root_ / "gone"));

  // A folder in the file's place cannot be replaced; the bytes written so far go away.
  stdfs::create_directories(root_ / "razur.json" / "inner");
  auto over_folder = replace_file(root_ / "razur.json", std::string(100000, 'x'));
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(stdfs::is_directory(root_ / "razur.json" / "inner"));
  EXPECT_EQ(names_in(root_), std::set<std::string>{"razur.json"});
}

TEST_F(ReplaceFileTest, AReadOnlyFileSystemKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; read-only case skipped";
  auto mount_point = root_ / "home";
  stdfs::create_directory(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "tmpfs could not be mounted here; read-only case skipped";
  }
  auto file = mount_point / "razur.json";
  ASSERT_TRUE(replace_file(file, "old", 0600, ModeRule::exact));
  ASSERT_EQ(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  auto written = replace_file(file, "new", 0600, ModeRule::exact);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Read-only file system (os error 30)");
  EXPECT_EQ(slurp(file.string()), "old");
  EXPECT_EQ(names_in(mount_point), std::set<std::string>{"razur.json"});
  ::umount(mount_point.c_str());
}

// Writers killed mid-replacement leave their temporaries; those older than the age are removed,
// younger ones (perhaps a replacement under way) and everything else stay.
TEST_F(ReplaceFileTest, StaleTemporariesOfKilledWritersAreRemoved) {
  const auto file = root_ / "void.json";
  const std::string big(4 << 20, 'v');
  ASSERT_TRUE(replace_file(file, big));
  for (int round = 0; round < 40 && names_in(root_).size() < 3; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)replace_file(file, big);
    }
    ::usleep(20000);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  }
  std::set<std::string> left = names_in(root_);
  left.erase("void.json");
  ASSERT_GE(left.size(), 2u) << "no kill left a temporary behind";

  // One leftover is young; the others are two hours old, as are the look-alikes.
  const std::string young = *left.begin();
  left.erase(left.begin());
  const std::vector<std::string> kept_alike = {".void.json.0123456789ab.tmp.bak",
                                               ".void.json.0123456789AB.tmp",
                                               "void.json.0123456789ab.tmp", "..0123456789ab.tmp"};
  for (const auto& name : kept_alike) ASSERT_TRUE(write_file(root_ / name, "x"));
  stdfs::create_directory(root_ / ".dir.0123456789ab.tmp");
  stdfs::create_symlink(file, root_ / ".link.0123456789ab.tmp");
  const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  for (const auto& name : names_in(root_)) {
    if (name == young) continue;
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / name).c_str(), two_hours_ago, AT_SYMLINK_NOFOLLOW), 0);
  }

  remove_stale_temporaries(root_);
  std::set<std::string> expected = {"void.json", young, ".dir.0123456789ab.tmp",
                                    ".link.0123456789ab.tmp"};
  expected.insert(kept_alike.begin(), kept_alike.end());
  EXPECT_EQ(names_in(root_), expected);
  EXPECT_EQ(slurp(file).size(), big.size());
}

}  // namespace
}  // namespace jorv::fs
