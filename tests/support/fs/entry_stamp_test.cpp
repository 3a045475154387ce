// Entries told apart from ones made later under the same inode number, and removals that stay on
// their own file system.

#include "support/fs/entry_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/drive_image.h"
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

// Across a remount or a reboot, device and inode numbers and the handles of FUSE drivers (node
// ids) are handed out afresh: only what the file system keeps tells an entry, and a stamp read by
// a program that noted no mount is held to the numbers it was compared on.
TEST(EntryStampCompare, NumbersCountOnlyOnTheirOwnMount) {
  constexpr std::uint64_t kExt4 = 0xef53, kFuse = 0x65735546;
  EntryStamp then;
  then.type = S_IFDIR;
  then.dev = 7;
  then.ino = 12;
  then.handle = "1:0c000000aa000000";
  then.mount = 100;
  then.mount_unique = true;
  then.fs_kind = kExt4;
  const auto moved = [](EntryStamp s, std::uint64_t dev, std::uint64_t mount) {
    s.dev = dev;
    s.mount = mount;
    return s;
  };
  EntryStamp fuse = then;
  fuse.fs_kind = kFuse;
  fuse.handle = "129:020000000000000000000000";
  EntryStamp legacy = then;
  legacy.mount = 0;
  legacy.fs_kind = 0;
  EntryStamp plain = then;  // a kernel whose mount ids are slots that later mounts take again
  plain.mount_unique = false;
  EntryStamp remade = then;
  remade.handle = "1:0c000000bb000000";
  EntryStamp bare = then;
  bare.handle.clear();
  const struct {
    const char* name;
    EntryStamp now;
    EntryStamp then;
    bool same_boot;
    Sameness want;
  } cases[] = {
      {"one mount", then, then, true, Sameness::same},
      {"one mount, another inode", moved(remade, 7, 100), then, true, Sameness::other},
      {"mounted again under another device", moved(then, 9, 101), then, true, Sameness::same},
      {"after a reboot, the mount's slot taken again", moved(then, 9, 100), then, false,
       Sameness::same},
      {"mounted again in the old mount's slot", moved(plain, 9, 100), plain, true, Sameness::same},
      {"mounted again, made again", moved(remade, 9, 101), then, true, Sameness::other},
      {"mounted again, another file system",
       [&] {
         EntryStamp s = moved(then, 9, 101);
         s.fs_kind = 0x58465342;
         return s;
       }(),
       then, true, Sameness::other},
      {"FUSE, one mount", fuse, fuse, true, Sameness::same},
      {"FUSE mounted again: its node ids prove nothing", moved(fuse, 9, 101), fuse, true,
       Sameness::unknown},
      {"no birth time nor handle, mounted again", moved(bare, 9, 101), bare, true,
       Sameness::unknown},
      {"no mount noted: on its numbers", moved(then, 9, 101), legacy, true, Sameness::other},
      {"no mount noted, same numbers", then, legacy, false, Sameness::same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_entries(c.now, c.then, c.same_boot), c.want);
  }
}

// The same, on real drives mounted again on another loop device.
TEST_F(EntryStampTest, AFolderOnADriveMountedAgainIsToldByWhatItsFileSystemKeeps) {
  using test_support::DriveImage;
  using test_support::DriveKind;
  std::string skipped;
  for (const DriveKind kind :
       {DriveKind::ext4, DriveKind::xfs, DriveKind::btrfs, DriveKind::exfat}) {
    SCOPED_TRACE(test_support::drive_name(kind));
    std::string why;
    const auto drive =
        DriveImage::make(kind, root_ / (std::string("d-") + test_support::drive_name(kind)), why);
    if (!drive) {
      skipped += why + "; ";
      continue;
    }
    stdfs::create_directory(drive->path() / "Footage");
    const auto before = stamp_entry(drive->path() / "Footage");
    ASSERT_TRUE(before);
    EXPECT_NE(before->mount, 0u);
    ASSERT_TRUE(drive->mount_again());
    const auto after = stamp_entry(drive->path() / "Footage");
    ASSERT_TRUE(after);
    EXPECT_NE(after->mount, before->mount);
    EXPECT_EQ(compare_entries(*after, *before, true),
              kind == DriveKind::exfat ? Sameness::unknown : Sameness::same);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << "the other drives passed";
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
