// A collection killed at any one of its renames or removals leaves every place whole (its old
// entry or its new one), and the recovery that the program's start runs sets every place of it
// all-old, or all-new where the commit was whole, and leaves nothing of it behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/tmpfs.h"
#include "operations/collection/recovery.h"
#include "operations/zomel_operations.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kChildRoot = "JORV_COLLECTION_CRASH_ROOT";
constexpr const char* kRecoveryChild = "JORV_COLLECTION_RECOVERY";

// The collection under test: one file into the footage folder, a file with the frames of its
// sequence into a folder beside it that already holds a file of the same name, and a file into a
// second outside folder that holds none.
CopyAssetsResult collect(const stdfs::path& root) {
  const std::string src = (root / "src").string();
  return copy_assets((root / "out").string(), (root / "out" / "Footage").string(),
                     {{src + "/b.mov", "", false},
                      {src + "/a.mov", "../beside", false},
                      {src + "/seq/f1.png", "../beside", true},
                      {src + "/c.mov", (root / "other").string(), false}});
}

// The collection, run by the crash test as a process of its own that strace kills.
TEST(CollectionCrash, Child) {
  const char* root = std::getenv(kChildRoot);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  std::_Exit(collect(root).success ? 0 : 1);
}

// The recovery of the program's start, run in a fresh process as a start would.
TEST(CollectionCrash, Recovery) {
  if (std::getenv(kRecoveryChild) == nullptr) GTEST_SKIP() << "runs only as a crash test's child";
  settle_unfinished_collections();
  std::_Exit(0);
}

class CollectionCrashTest : public test_support::TempDirTest {
 protected:
  CollectionCrashTest() : TempDirTest("collection-crash") {}

  void SetUp() override {
    TempDirTest::SetUp();
    // The records of the collections and of the children go to this test's own data directory.
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }

  void write(const stdfs::path& path, const std::string& bytes) const {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // With `mount`, the footage folder is a tmpfs of its own, which is filled from inside.
  std::unique_ptr<test_support::TmpfsMount> make_fixture(bool mount) const {
    if (mount) ::umount2((root_ / "out" / "Footage").c_str(), MNT_DETACH);
    stdfs::remove_all(root_ / "out");
    std::unique_ptr<test_support::TmpfsMount> disk;
    if (mount) disk = test_support::mount_tmpfs(root_ / "out" / "Footage", "1m");
    write(root_ / "src" / "a.mov", "new a");
    write(root_ / "src" / "b.mov", "new b");
    write(root_ / "src" / "c.mov", "new c");
    stdfs::remove_all(root_ / "other");
    stdfs::create_directories(root_ / "other");
    write(root_ / "src" / "seq" / "f1.png", "frame 1");
    write(root_ / "src" / "seq" / "f2.png", "frame 2");
    write(root_ / "out" / "Footage" / "old.txt", "old");
    write(root_ / "out" / "beside" / "a.mov", "old a");
    return disk;
  }

  std::map<std::string, std::string> tree(const stdfs::path& folder) const {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
      files[stdfs::relative(entry.path(), folder).string()] =
          entry.is_regular_file() ? slurp(entry.path().string()) : "";
    }
    return files;
  }

  // Runs the start's recovery in a process of its own.
  void recover() const {
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(kRecoveryChild, "1", 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=CollectionCrash.Recovery",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Runs the collection in a child that strace kills at the `nth` call of `syscall`; true when
  // it was killed, false when it ran to its end first.
  // With `no_exchange`, the system answers every renameat2 as a file system without an exchange
  // in one step does, so that old entries are renamed aside first.
  bool killed_at(const std::string& syscall, int nth, bool no_exchange) const {
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    const std::string inject = "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(nth);
    const std::string trace = "trace=" + syscall + (no_exchange ? ",renameat2" : "");
    const std::string filter = "--gtest_filter=CollectionCrash.Child";
    std::vector<const char*> args = {"strace", "-f",          "-qq", "-o",          "/dev/null",
                                     "-e",     trace.c_str(), "-e",  inject.c_str()};
    if (no_exchange) args.insert(args.end(), {"-e", "inject=renameat2:error=EINVAL"});
    args.insert(args.end(), {self.c_str(), filter.c_str(), nullptr});
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(kChildRoot, root_.c_str(), 1);
      ::execvp("strace", const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) ADD_FAILURE() << "strace did not start";
    return !(WIFEXITED(status) && WEXITSTATUS(status) <= 1);
  }

  // Kills the collection at each call of each of the system calls that change names, checks that
  // every place is whole, and has the next collection succeed and leave nothing behind.
  void kill_at_every_step(bool mount, bool no_exchange = false) {
    const std::map<std::string, std::string> new_footage = {{"b.mov", "new b"}};
    int kills = 0;
    int whole = 0;
    const std::vector<std::string> calls =
        no_exchange
            ? std::vector<std::string>{"rename", "renameat", "unlink", "unlinkat", "rmdir"}
            : std::vector<std::string>{"renameat", "renameat2", "unlink", "unlinkat", "rmdir"};
    for (const std::string& syscall : calls) {
      for (int nth = 1; nth < 60; ++nth) {
        const auto disk = make_fixture(mount);
        if (mount && !disk) GTEST_SKIP() << "the tmpfs could not be mounted";
        if (!killed_at(syscall, nth, no_exchange)) break;
        ++kills;
        const std::string at = syscall + " #" + std::to_string(nth);
        // A replaced folder is old or new as a whole; one filled from inside holds old and new
        // entries for a moment, each of them whole, and hidden leftovers of the collection.
        // Without an exchange in one step a place is empty between its two renames.
        const bool emptied = no_exchange && (!stdfs::exists(root_ / "out" / "Footage") ||
                                             !stdfs::exists(root_ / "out" / "beside" / "a.mov"));
        auto footage = emptied ? std::map<std::string, std::string>{{"old.txt", "old"}}
                               : tree(root_ / "out" / "Footage");
        if (mount) std::erase_if(footage, [](const auto& e) { return e.first.starts_with("."); });
        for (const auto& [name, bytes] : footage) {
          EXPECT_TRUE((name == "old.txt" && bytes == "old") ||
                      (name == "b.mov" && bytes == "new b"))
              << at << ": " << name;
        }
        EXPECT_TRUE(mount || footage.size() == 1) << at;
        const std::string a = slurp((root_ / "out" / "beside" / "a.mov").string());
        EXPECT_TRUE(emptied || a == "old a" || a == "new a") << at << ": " << a;
        const auto frame = root_ / "out" / "beside" / "f2.png";
        EXPECT_TRUE(!stdfs::exists(frame) || slurp(frame.string()) == "frame 2") << at;

        // After the start's recovery the collection happened whole or not at all.
        recover();
        const auto out = tree(root_ / "out");
        const auto other = tree(root_ / "other");
        const std::map<std::string, std::string> all_old = {
            {"Footage", ""}, {"Footage/old.txt", "old"}, {"beside", ""}, {"beside/a.mov", "old a"}};
        const std::map<std::string, std::string> all_new = {
            {"Footage", ""},           {"Footage/b.mov", "new b"},   {"beside", ""},
            {"beside/a.mov", "new a"}, {"beside/f1.png", "frame 1"}, {"beside/f2.png", "frame 2"}};
        if (out == all_new) {
          ++whole;
          EXPECT_EQ(other, (std::map<std::string, std::string>{{"c.mov", "new c"}})) << at;
        } else {
          EXPECT_EQ(out, all_old) << "after recovery from " << at;
          EXPECT_TRUE(other.empty()) << at;
        }
        EXPECT_TRUE(stdfs::is_empty(root_ / "data" / "Jorv Studio" / "App" / "collections"))
            << "a record is left after " << at;

        ASSERT_TRUE(collect(root_).success) << at;
        EXPECT_EQ(tree(root_ / "out"),
                  (std::map<std::string, std::string>{{"Footage", ""},
                                                      {"Footage/b.mov", "new b"},
                                                      {"beside", ""},
                                                      {"beside/a.mov", "new a"},
                                                      {"beside/f1.png", "frame 1"},
                                                      {"beside/f2.png", "frame 2"}}))
            << "leftovers after " << at;
      }
    }
    EXPECT_GT(kills, 5);
    // Kills after the last exchange leave the new collection, which the recovery keeps.
    EXPECT_GT(whole, 0);
    EXPECT_LT(whole, kills);
  }
};

TEST_F(CollectionCrashTest, EveryPlaceStaysWholeAndTheStartSettlesIt) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  kill_at_every_step(false);
}

TEST_F(CollectionCrashTest, WithoutAnExchangeInOneStepEveryPlaceStaysWholeToo) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  kill_at_every_step(false, true);
}

TEST_F(CollectionCrashTest, AMountPointFootageFolderStaysWholeEntryByEntry) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  kill_at_every_step(true);
}

}  // namespace
}  // namespace jorv::operations
