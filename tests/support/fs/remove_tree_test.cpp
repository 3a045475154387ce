// Removals of folders that stay on their own file system: a drive mounted inside is never entered,
// and what cannot be removed is named, found beforehand and left with the folders leading to it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "common/tmpfs.h"
#include "support/fs/fs.h"
#include "support/fs/unique_fd.h"

namespace jorv::fs {
namespace {

namespace stdfs = std::filesystem;

void spit(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

// Unmounts when it goes out of scope.
struct Mounted {
  stdfs::path at;
  ~Mounted() { ::umount2(at.c_str(), MNT_DETACH); }
};

std::unique_ptr<Mounted> bind_mount(const stdfs::path& from, const stdfs::path& at) {
  if (::geteuid() != 0) return nullptr;
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return nullptr;
  return std::make_unique<Mounted>(at);
}

// Sets or clears the immutable flag; false where the file system or the account cannot.
bool set_immutable(const stdfs::path& path, bool on) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

class RemoveTreeTest : public test_support::TempDirTest {
 protected:
  RemoveTreeTest() : TempDirTest("remove-tree") {}

  // A tool-like tree with the user's drive at `tree/a/media`: a tmpfs, a bind mount of a folder
  // of the same file system, or a bind mount of one file at `tree/a/media/clip.mov`.
  struct Drive {
    std::string label;
    std::function<std::unique_ptr<Mounted>(const stdfs::path& tree, const stdfs::path& outside)>
        mount;
    std::string mount_point;  // relative to the tree
  };
  static std::vector<Drive> drives() {
    return {
        {"a tmpfs",
         [](const stdfs::path& tree, const stdfs::path& outside) -> std::unique_ptr<Mounted> {
           stdfs::create_directories(outside);
           if (::mount("tmpfs", outside.c_str(), "tmpfs", 0, "size=1m") != 0) return nullptr;
           spit(outside / "clip.mov", "the user's");
           spit(outside / "deep" / "take.mov", "the user's");
           stdfs::create_directories(tree / "a" / "media");
           return bind_mount(outside, tree / "a" / "media");
         },
         "a/media"},
        {"a bind mount of a folder of the same file system",
         [](const stdfs::path& tree, const stdfs::path& outside) {
           spit(outside / "clip.mov", "the user's");
           spit(outside / "deep" / "take.mov", "the user's");
           stdfs::create_directories(tree / "a" / "media");
           return bind_mount(outside, tree / "a" / "media");
         },
         "a/media"},
        {"a bind mount of one file",
         [](const stdfs::path& tree, const stdfs::path& outside) {
           spit(outside / "clip.mov", "the user's");
           spit(tree / "a" / "media" / "clip.mov", "stand-in");
           return bind_mount(outside / "clip.mov", tree / "a" / "media" / "clip.mov");
         },
         "a/media/clip.mov"},
    };
  }

  stdfs::path make_tree() {
    const auto tree = root_ / "Sample Tool";
    spit(tree / "CSXS" / "manifest.xml", "tool");
    spit(tree / "a" / "b" / "c.js", "tool");
    spit(tree / "top.js", "tool");
    return tree;
  }
};

TEST_F(RemoveTreeTest, ADriveMountedInsideIsNeverEnteredAndIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (const Drive& drive : drives()) {
    for (const bool through_descriptor : {false, true}) {
      SCOPED_TRACE(drive.label + (through_descriptor ? ", through a descriptor" : ", by path"));
      const auto tree = make_tree();
      const auto outside = root_ / "drive";
      auto mounted = drive.mount(tree, outside);
      ASSERT_TRUE(mounted) << "could not mount";
      const auto mount_point = tree / drive.mount_point;

      const auto found = find_unremovable(tree);
      ASSERT_TRUE(found) << found.error();
      ASSERT_TRUE(*found);
      EXPECT_EQ((*found)->path, mount_point);
      EXPECT_EQ((*found)->why, Obstacle::mount);
      EXPECT_TRUE(stdfs::exists(tree / "top.js")) << "the look changed something";

      std::expected<void, std::string> removed;
      if (through_descriptor) {
        unique_fd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        removed = remove_dir_contents(fd.get());
        ASSERT_FALSE(removed);
        EXPECT_NE(removed.error().find(drive.mount_point), std::string::npos) << removed.error();
      } else {
        removed = remove_dir_all(tree);
        ASSERT_FALSE(removed);
        EXPECT_NE(removed.error().find(mount_point.string()), std::string::npos) << removed.error();
      }
      // Everything on the drive stays; everything else of the tree goes, but the folders that
      // lead to the mount.
      EXPECT_EQ(slurp(outside / "clip.mov"), "the user's");
      EXPECT_EQ(slurp(tree / "a" / "media" / "clip.mov"), "the user's");
      if (drive.mount_point == "a/media") {
        EXPECT_EQ(slurp(outside / "deep" / "take.mov"), "the user's");
      }
      EXPECT_FALSE(stdfs::exists(tree / "top.js"));
      EXPECT_FALSE(stdfs::exists(tree / "CSXS"));
      EXPECT_FALSE(stdfs::exists(tree / "a" / "b"));

      mounted.reset();
      ASSERT_TRUE(remove_dir_all(tree));
      EXPECT_FALSE(stdfs::exists(tree));
      // The file behind the single-file mount, or the tmpfs's own mount point, stays outside.
      EXPECT_TRUE(stdfs::exists(outside));
      if (stdfs::is_directory(outside)) ::umount2(outside.c_str(), MNT_DETACH);
      stdfs::remove_all(outside);
    }
  }
}

// A removal given the mount's root itself does not empty it.
TEST_F(RemoveTreeTest, TheRootOfAMountIsNotEmptied) {
  const auto disk = test_support::mount_tmpfs(root_ / "drive", "1m");
  if (!disk) GTEST_SKIP() << "needs root to mount a tmpfs";
  spit(disk->path() / "sub" / "clip.mov", "the user's");
  const auto removed = remove_dir_all(disk->path());
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().find(disk->path().string()), std::string::npos) << removed.error();
  EXPECT_TRUE(stdfs::exists(disk->path() / "sub" / "clip.mov"));
  EXPECT_FALSE(remove_entry(disk->path()));
  EXPECT_TRUE(stdfs::exists(disk->path() / "sub" / "clip.mov"));
}

// An immutable file is found beforehand; the removal takes everything else and names it.
TEST_F(RemoveTreeTest, AnImmutableFileIsFoundFirstAndLeftWithItsFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
  const auto tree = make_tree();
  const auto locked = tree / "a" / "b" / "c.js";
  if (!set_immutable(locked, true)) GTEST_SKIP() << "this file system has no immutable flag";
  struct Unlock {
    stdfs::path path;
    ~Unlock() { set_immutable(path, false); }
  } unlock{locked};

  const auto found = find_unremovable(tree);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->path, locked);
  EXPECT_EQ((*found)->why, Obstacle::locked);

  const auto removed = remove_dir_all(tree);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().find(locked.string()), std::string::npos) << removed.error();
  EXPECT_TRUE(stdfs::exists(locked));
  EXPECT_FALSE(stdfs::exists(tree / "top.js"));
  EXPECT_FALSE(stdfs::exists(tree / "CSXS"));

  set_immutable(locked, false);
  EXPECT_TRUE(remove_dir_all(tree));
}

TEST_F(RemoveTreeTest, NothingInTheWayIsNothingFound) {
  const auto tree = make_tree();
  stdfs::create_directory_symlink("/", tree / "root-link");
  const auto found = find_unremovable(tree);
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
  EXPECT_EQ(find_unremovable(root_ / "missing").error(), "No such file or directory (os error 2)");
  ASSERT_TRUE(remove_entry(tree));
  EXPECT_FALSE(stdfs::exists(tree));
  EXPECT_TRUE(remove_entry(tree)) << "nothing there is no failure";
}

}  // namespace
}  // namespace jorv::fs
