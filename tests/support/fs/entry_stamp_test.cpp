// Entries told apart from ones made later under the same inode number, and removals that stay on
// their own file system.

#include "support/fs/entry_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "common/tmpfs.h"

namespace jorv::fs {
namespace {

namespace stdfs = std::filesystem;

class EntryStampTest : public test_support::TempDirTest {
 protected:
  EntryStampTest() : TempDirTest("entry-stamp") {}
};

TEST_F(EntryStampTest, AFolderMadeAgainUnderItsInodeNumberIsAnotherEntry) {
  const auto first = root_ / "Footage";
  stdfs::create_directory(first);
  const auto before = stamp_entry(first);
  ASSERT_TRUE(before);
  EXPECT_TRUE(same_entry(*before, *stamp_entry(first)));
  stdfs::remove(first);
  // Fresh folders until the file system hands the number back.
  std::optional<EntryStamp> again;
  for (int i = 0; i < 2000 && !again; ++i) {
    const auto fresh = root_ / ("fresh" + std::to_string(i));
    stdfs::create_directory(fresh);
    const auto stamp = stamp_entry(fresh);
    if (stamp && stamp->ino == before->ino) again = stamp;
  }
  if (!again) GTEST_SKIP() << "the file system did not hand the inode number back";
  EXPECT_FALSE(same_entry(*before, *again));
}

// A change made within the same tick of the file systems' clock as the time read before it would
// otherwise carry a time earlier than that: fresh files, whose times nobody has looked at, are
// stamped from the last tick.
TEST_F(EntryStampTest, WhatChangesAfterTheTimeIsReadIsStampedLater) {
  for (int i = 0; i < 20; ++i) {
    const Timestamp before = now();
    const auto file = root_ / ("changed" + std::to_string(i));
    std::ofstream(file) << "x";
    const auto stamp = stamp_entry(file);
    ASSERT_TRUE(stamp);
    EXPECT_GT(stamp->ctime, before) << "change " << i;
  }
}

TEST_F(EntryStampTest, RemovalNeverEntersAMountInside) {
  const auto tree = root_ / "old";
  stdfs::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "f.txt") << "gone";
  std::ofstream(tree / "top.txt") << "gone";
  const auto disk = test_support::mount_tmpfs(tree / "a" / "disk", "1m");
  if (!disk) GTEST_SKIP() << "needs root to mount a tmpfs";
  std::ofstream(disk->path() / "theirs.txt") << "stays";

  EXPECT_FALSE(remove_on_own_file_system(tree));
  EXPECT_TRUE(stdfs::exists(disk->path() / "theirs.txt"));
  EXPECT_FALSE(stdfs::exists(tree / "top.txt"));
  EXPECT_FALSE(stdfs::exists(tree / "a" / "b"));
  ::umount2(disk->path().c_str(), MNT_DETACH);
  EXPECT_TRUE(remove_on_own_file_system(tree));
  EXPECT_FALSE(stdfs::exists(tree));
}

}  // namespace
}  // namespace jorv::fs
