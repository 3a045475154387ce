// A font copy killed anywhere leaves at most one marked temporary in the user's fonts folder: none
// while a font fills where the file system has unnamed files, else a locked one. The next start
// takes it away, leaving only whole fonts and everything of the user's; a start beside a copy that
// still runs leaves that copy's temporary alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/bindfs.h"
#include "common/temp_dir.h"
#include "common/tmpfs.h"
#include "operations/font_folders.h"
#include "operations/zomel_operations.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildRoot = "JORV_FONT_COPY_ROOT";
constexpr const char* kChildCount = "JORV_FONT_COPY_COUNT";
constexpr const char* kChildFolder = "JORV_FONT_COPY_FOLDER";
constexpr const char* kStartChild = "JORV_FONT_COPY_START";

std::string font_name(int i) { return "Font" + std::to_string(i) + ".otf"; }

// The copy under test: every font of the fixture, in order, into the fonts folder.
TEST(FontCopyCrash, Child) {
  const char* root = std::getenv(kChildRoot);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  std::vector<FontAsset> fonts;
  const int count = std::atoi(std::getenv(kChildCount));
  for (int i = 0; i < count; ++i) {
    fonts.push_back({(stdfs::path(root) / "src" / font_name(i)).string(), font_name(i)});
  }
  std::_Exit(copy_fonts(std::getenv(kChildFolder), fonts) ? 0 : 1);
}

// What the bridge's start does for font folders, in a fresh process as a start would.
TEST(FontCopyCrash, Start) {
  if (std::getenv(kStartChild) == nullptr) GTEST_SKIP() << "runs only as a crash test's child";
  sweep_font_folders();
  std::_Exit(0);
}

class FontCopyCrashTest : public test_support::TempDirTest {
 protected:
  FontCopyCrashTest() : TempDirTest("font-copy-crash") {}

  void SetUp() override {
    TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // On a tmpfs of its own the bytes go by an in-kernel copy, never by a clone that would leave
    // nothing to cut short.
    disk_ = test_support::mount_tmpfs(root_ / "disk", "700m");
    work_ = disk_ ? disk_->path() : root_ / "disk";
    fonts_ = work_ / "fonts";
  }
  void TearDown() override {
    view_.reset();
    disk_.reset();
    TempDirTest::TearDown();
  }

  // Puts the fonts folder on a FUSE view of the tmpfs, which has no unnamed files; false when
  // bindfs cannot mount.
  bool fonts_without_unnamed_files() {
    view_ = test_support::mount_bindfs(work_ / "backing", work_ / "view");
    fonts_ = work_ / "view" / "fonts";
    return view_ != nullptr;
  }

  // `count` fonts of `size` bytes each, all different, and a user's own files in the fonts folder
  // that look like the program's temporaries or are hidden.
  void make_fixture(int count, std::size_t size) {
    stdfs::remove_all(work_ / "src");
    stdfs::remove_all(fonts_);
    stdfs::create_directories(work_ / "src");
    sources_.clear();
    for (int i = 0; i < count; ++i) {
      std::string bytes(size, '\0');
      for (std::size_t j = 0; j < size; j += 4096) bytes[j] = static_cast<char>('a' + (i + j) % 26);
      bytes.replace(0, std::min(size, font_name(i).size()), font_name(i), 0, size);
      std::ofstream(work_ / "src" / font_name(i), std::ios::binary) << bytes;
      sources_[font_name(i)] = bytes;
    }
    stdfs::create_directories(fonts_);
    for (const auto& [name, bytes] : users_files()) {
      std::ofstream(fonts_ / name, std::ios::binary) << bytes;
    }
  }

  static std::map<std::string, std::string> users_files() {
    return {{".Font1.otf.0123456789ab.tmp", "the user's own"}, {"notes.txt", "mine"}};
  }

  // The child copy, under strace with `faults` (its -e arguments); its wait status.
  pid_t start_copy(int count, const std::vector<std::string>& faults) const {
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"strace", "-f", "-qq", "-o", "/dev/null"};
    args.insert(args.end(), faults.begin(), faults.end());
    args.insert(args.end(), {self, "--gtest_filter=FontCopyCrash.Child"});
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A group of its own, so that a kill reaches strace and the copy alike.
      ::setpgid(0, 0);
      ::setenv(kChildRoot, work_.c_str(), 1);
      ::setenv(kChildCount, std::to_string(count).c_str(), 1);
      ::setenv(kChildFolder, fonts_.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp("strace", argv.data());
      ::_exit(127);
    }
    return pid;
  }

  static int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  void start_program() const {
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(kStartChild, "1", 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=FontCopyCrash.Start",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const int status = wait_for(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The fonts folder's hidden entries that are not the user's.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    const auto mine = users_files();
    for (const auto& entry : stdfs::directory_iterator(fonts_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") && !mine.contains(name)) found.push_back(name);
    }
    return found;
  }

  // Every entry of the fonts folder is a whole font or a file of the user's, unchanged.
  void expect_only_whole_fonts(const std::string& at) const {
    const auto mine = users_files();
    for (const auto& entry : stdfs::directory_iterator(fonts_)) {
      const std::string name = entry.path().filename().string();
      const std::string bytes = slurp(entry.path().string());
      if (mine.contains(name)) {
        EXPECT_EQ(bytes, mine.at(name)) << at;
      } else {
        ASSERT_TRUE(sources_.contains(name)) << at << ": " << name << " is left";
        EXPECT_TRUE(bytes == sources_.at(name)) << at << ": " << name << " is not whole";
      }
    }
    for (const auto& [name, bytes] : mine) EXPECT_TRUE(stdfs::exists(fonts_ / name)) << at;
  }

  // Kills the copy at each case's call and gives the next start; after the kill the folder holds
  // `left` temporaries.
  struct KillCase {
    int count;
    std::size_t size;
    std::string syscall;
    int nth;
    std::size_t left;
  };
  void kill_and_start(const std::vector<KillCase>& cases) {
    for (const KillCase& c : cases) {
      const std::string at = c.syscall + " #" + std::to_string(c.nth);
      make_fixture(c.count, c.size);
      const int status = wait_for(start_copy(
          c.count, {"-e", "trace=" + c.syscall, "-e",
                    "inject=" + c.syscall + ":signal=SIGKILL:when=" + std::to_string(c.nth)}));
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // Only a file system that clones copies (btrfs, XFS) gets here, without root for a tmpfs.
        EXPECT_EQ(disk_, nullptr) << at << ": the copy was not killed";
        continue;
      }
      EXPECT_EQ(temporaries().size(), c.left) << at;
      start_program();
      EXPECT_EQ(temporaries(), std::vector<std::string>{}) << at;
      expect_only_whole_fonts(at);
    }
  }

  std::unique_ptr<test_support::TmpfsMount> disk_;
  std::unique_ptr<test_support::BindfsMount> view_;
  stdfs::path work_;
  stdfs::path fonts_;
  std::map<std::string, std::string> sources_;
};

bool has_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// Killed in the middle of a font's bytes (many small fonts, or a few of several pieces each), with
// a whole font still unnamed, or named but not yet in its place: only the last leaves a temporary,
// which the start takes away.
TEST_F(FontCopyCrashTest, ACopyKilledMidWayLeavesOnlyWholeFontsAfterTheNextStart) {
  if (!has_strace()) GTEST_SKIP() << "strace is not installed";
  if (!disk_) GTEST_SKIP() << "needs root for a tmpfs, where copies are not clones";
  // The first rename is the one that remembers the fonts folder.
  kill_and_start({{400, 3000, "copy_file_range", 300, 0},
                  {6, 40u << 20, "copy_file_range", 5, 0},
                  {6, 40u << 20, "fsync", 5, 0},
                  {6, 40u << 20, "renameat", 3, 1}});
}

// Where the file system has no unnamed files (FUSE), the temporary is named from the start, and a
// kill in the middle of its bytes leaves it for the start to take away.
TEST_F(FontCopyCrashTest, WithoutUnnamedFilesTheStartTakesAKilledCopysTemporary) {
  if (!has_strace()) GTEST_SKIP() << "strace is not installed";
  if (!disk_) GTEST_SKIP() << "needs root for a tmpfs and a FUSE mount";
  if (!fonts_without_unnamed_files()) GTEST_SKIP() << "bindfs cannot mount here";
  kill_and_start({{400, 3000, "pwrite64", 300, 1}, {6, 4u << 20, "pwrite64", 70, 1}});
}

// A start beside a copy that runs (held up in its second write) takes nothing of it and keeps its
// folder remembered, so that the start after a later kill still finds the temporary.
TEST_F(FontCopyCrashTest, AStartBesideARunningCopyLeavesItAndTheNextStartAfterItsKillCleansUp) {
  if (!has_strace()) GTEST_SKIP() << "strace is not installed";
  if (!disk_) GTEST_SKIP() << "needs root for a tmpfs and a FUSE mount";
  // A running copy's temporary has a name only where the file system has no unnamed files.
  if (!fonts_without_unnamed_files()) GTEST_SKIP() << "bindfs cannot mount here";
  make_fixture(2, 4u << 20);
  const pid_t copy =
      start_copy(2, {"-e", "trace=pwrite64", "-e", "inject=pwrite64:delay_enter=3000000:when=2"});
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (temporaries().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const auto running = temporaries();
  ASSERT_EQ(running.size(), 1u);
  start_program();
  EXPECT_EQ(temporaries(), running);

  ASSERT_EQ(::kill(-copy, SIGKILL), 0);
  wait_for(copy);
  EXPECT_EQ(temporaries(), running);
  start_program();
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  expect_only_whole_fonts("after the kill");
}

}  // namespace
}  // namespace jorv::operations
