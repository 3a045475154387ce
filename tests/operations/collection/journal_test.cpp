// A new collection record's lock is held on the file that bears its name, even when the start's
// recovery of another process looks at the new file between its making and its locking.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "operations/collection/record.h"
#include "operations/collection/recovery.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kJournalChild = "JORV_COLLECTION_JOURNAL_CHILD";

// Opens a journal as a collection does and says whether its lock still bears its name.
TEST(CollectionJournal, Child) {
  if (std::getenv(kJournalChild) == nullptr) GTEST_SKIP() << "runs only as the race test's child";
  auto journal = CollectionJournal::open();
  if (!journal) std::_Exit(2);
  const auto folder = collection_records_folder();
  std::_Exit(folder && stdfs::exists(lock_path(*folder, journal->id())) ? 0 : 1);
}

class CollectionJournalTest : public test_support::TempDirTest {
 protected:
  CollectionJournalTest() : TempDirTest("collection-journal") {}
};

// strace holds the child at its lock's flock while the recovery of this process finds the new
// lock file without a record and removes it.
TEST_F(CollectionJournalTest, ARecoveryBetweenMakingAndLockingCostsTheLockNothing) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  const auto folder = collection_records_folder();
  ASSERT_TRUE(folder) << folder.error();
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  const std::vector<const char*> args = {"strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         "/dev/null",
                                         "-e",
                                         "trace=flock",
                                         "-e",
                                         "inject=flock:delay_enter=3000000",
                                         self.c_str(),
                                         "--gtest_filter=CollectionJournal.Child",
                                         nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kJournalChild, "1", 1);
    ::execvp("strace", const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  // The first lock file the child makes is settled away as soon as it shows.
  bool settled = false;
  for (int polls = 0; !settled && polls < 100000; ++polls) {
    for (const auto& entry : stdfs::directory_iterator(*folder)) {
      if (entry.path().extension() == ".lock") settled = true;
    }
    if (settled) {
      settle_unfinished_collections();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(settled) << "the child never made its lock file";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 127) << "strace did not start";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the journal's lock file was removed under it";
}

}  // namespace
}  // namespace jorv::operations
