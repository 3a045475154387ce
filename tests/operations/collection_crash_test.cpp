// A collection killed at any one of its renames or removals leaves every place whole (its old
// entry or its new one), and the next collection cleans up what the killed one left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/temp_dir.h"
#include "operations/zomel_operations.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kChildRoot = "JORV_COLLECTION_CRASH_ROOT";

// The collection under test: one file into the footage folder, and a file with the frames of its
// sequence into a folder beside it that already holds a file of the same name.
CopyAssetsResult collect(const stdfs::path& root) {
  const std::string src = (root / "src").string();
  return copy_assets((root / "out").string(), (root / "out" / "Footage").string(),
                     {{src + "/b.mov", "", false},
                      {src + "/a.mov", "../beside", false},
                      {src + "/seq/f1.png", "../beside", true}});
}

// The collection, run by the crash test as a process of its own that strace kills.
TEST(CollectionCrash, Child) {
  const char* root = std::getenv(kChildRoot);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  std::_Exit(collect(root).success ? 0 : 1);
}

class CollectionCrashTest : public test_support::TempDirTest {
 protected:
  CollectionCrashTest() : TempDirTest("collection-crash") {}

  void write(const stdfs::path& path, const std::string& bytes) const {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  void make_fixture() const {
    stdfs::remove_all(root_ / "out");
    write(root_ / "src" / "a.mov", "new a");
    write(root_ / "src" / "b.mov", "new b");
    write(root_ / "src" / "seq" / "f1.png", "frame 1");
    write(root_ / "src" / "seq" / "f2.png", "frame 2");
    write(root_ / "out" / "Footage" / "old.txt", "old");
    write(root_ / "out" / "beside" / "a.mov", "old a");
  }

  std::map<std::string, std::string> tree(const stdfs::path& folder) const {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
      files[stdfs::relative(entry.path(), folder).string()] =
          entry.is_regular_file() ? slurp(entry.path().string()) : "";
    }
    return files;
  }

  // Runs the collection in a child that strace kills at the `nth` call of `syscall`; true when
  // it was killed, false when it ran to its end first.
  bool killed_at(const std::string& syscall, int nth) const {
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    const std::string inject = "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(nth);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(kChildRoot, root_.c_str(), 1);
      ::execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e",
               ("trace=" + syscall).c_str(), "-e", inject.c_str(), self.c_str(),
               "--gtest_filter=CollectionCrash.Child", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) ADD_FAILURE() << "strace did not start";
    return !(WIFEXITED(status) && WEXITSTATUS(status) <= 1);
  }
};

TEST_F(CollectionCrashTest, EveryPlaceStaysWholeAndTheNextCollectionCleansUp) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::map<std::string, std::string> old_footage = {{"old.txt", "old"}};
  const std::map<std::string, std::string> new_footage = {{"b.mov", "new b"}};
  int kills = 0;
  for (const std::string syscall : {"renameat", "renameat2", "unlink", "unlinkat", "rmdir"}) {
    for (int nth = 1; nth < 60; ++nth) {
      make_fixture();
      if (!killed_at(syscall, nth)) break;
      ++kills;
      const std::string at = syscall + " #" + std::to_string(nth);
      const auto footage = tree(root_ / "out" / "Footage");
      EXPECT_TRUE(footage == old_footage || footage == new_footage) << at;
      const std::string a = slurp((root_ / "out" / "beside" / "a.mov").string());
      EXPECT_TRUE(a == "old a" || a == "new a") << at << ": " << a;
      const auto frame = root_ / "out" / "beside" / "f2.png";
      EXPECT_TRUE(!stdfs::exists(frame) || slurp(frame.string()) == "frame 2") << at;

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
}

}  // namespace
}  // namespace jorv::operations
