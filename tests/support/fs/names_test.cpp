/*
 * Checks the calls that create, rename, swap and lock names in a folder, where what already stands
 * at a name decides the outcome. rename_no_replace and lock_file report through errno, so it is
 * cleared before each failure that is checked; the other calls hand back an error text. Cases that
 * need a folder of another account run only as root.
 */
#include "support/fs/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "support/fs/fs.h"

namespace jorv::fs {
namespace {

namespace stdfs = std::filesystem;

class Names : public test_support::TempDirTest {
 protected:
  Names() : TempDirTest("jorv-names") {}
  void spit(const std::string& rel, const std::string& data) {
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  // An unreadable file yields a marker text, so a missing one shows up as a plain mismatch.
  std::string text(const std::string& rel) { return read_bytes(root_ / rel).value_or("<none>"); }
};

TEST_F(Names, RenamesAndSwapsReplaceNothingUnasked) {
  spit("new", "new");
  // A dangling link counts as something standing there.
  stdfs::create_symlink("nowhere", root_ / "link");
  errno = 0;
  EXPECT_EQ(rename_no_replace(root_ / "new", root_ / "link"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(text("new"), "new");
  EXPECT_TRUE(stdfs::is_symlink(root_ / "link"));

  auto placed = swap_names(root_ / "new", root_ / "place");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, NameSwap::placed);
  EXPECT_FALSE(stdfs::exists(root_ / "new"));

  spit("newer", "newer");
  // Both names exist now, so the contents trade places, where the first swap found the target free
  // and only moved the file.
  auto exchanged = swap_names(root_ / "newer", root_ / "place");
  ASSERT_TRUE(exchanged) << exchanged.error();
  EXPECT_EQ(*exchanged, NameSwap::exchanged);
  EXPECT_EQ(text("place"), "newer");
  EXPECT_EQ(text("newer"), "new");

  EXPECT_EQ(swap_names(root_ / "missing", root_ / "place").error(),
            "No such file or directory (os error 2)");
}

TEST_F(Names, ALockFileIsHeldByOneAndNeverFollowsALink) {
  const auto path = root_ / "a.lock";
  unique_fd first = lock_file(path, LockOpen::create_new);
  ASSERT_TRUE(first);
  errno = 0;
  EXPECT_FALSE(lock_file(path, LockOpen::create_new));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  // The file may exist this time, so the call gets as far as the lock and fails at once instead of
  // waiting. The holder is this same process, so the lock goes with the open file, not with the
  // process.
  EXPECT_FALSE(lock_file(path, LockOpen::open_or_create));
  EXPECT_EQ(errno, EWOULDBLOCK);
  first.reset();
  // The returned descriptor is a temporary and closes with this statement, so the ELOOP below is
  // due to the link and not to a held lock.
  EXPECT_TRUE(lock_file(path, LockOpen::open_or_create));

  stdfs::create_symlink(path, root_ / "b.lock");
  errno = 0;
  EXPECT_FALSE(lock_file(root_ / "b.lock", LockOpen::open_or_create));
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(Names, APrivateFolderIsThisUsersAlone) {
  constexpr std::string_view kNotOwn = "not mine";
  const auto made = root_ / "made";
  ASSERT_TRUE(ensure_own_private_dir(made, kNotOwn));
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder of this user's that others may enter is closed to them.
  ASSERT_TRUE(create_dir(root_ / "open", 0755));
  // Under a strict umask create_dir could already have made the folder 0700, and the check would
  // then prove nothing.
  ASSERT_EQ(::chmod((root_ / "open").c_str(), 0755), 0);
  ASSERT_TRUE(ensure_own_private_dir(root_ / "open", kNotOwn));
  ASSERT_EQ(::lstat((root_ / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Neither a link to a folder nor a file will do, and a link is not followed.
  stdfs::create_symlink(made, root_ / "link");
  spit("file", "");
  for (const char* name : {"link", "file"}) {
    EXPECT_EQ(ensure_own_private_dir(root_ / name, kNotOwn).error(), kNotOwn) << name;
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(made.c_str(), 65534, 65534), 0);
    // The mode is still 0700, so the owner alone causes the refusal, even for root.
    EXPECT_EQ(ensure_own_private_dir(made, kNotOwn).error(), kNotOwn);
  }
}

TEST_F(Names, CreatingAFolderWhereSomethingStands) {
  spit("file", "");
  EXPECT_EQ(create_dir(root_ / "file", 0700).error(), "File exists (os error 17)");
  // With keep, even a plain file at the name counts as success, so success does not prove that a
  // folder is there.
  EXPECT_TRUE(create_dir(root_ / "file", 0700, IfPresent::keep));
  EXPECT_EQ(create_dir(root_ / "no" / "parent", 0700, IfPresent::keep).error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace jorv::fs
