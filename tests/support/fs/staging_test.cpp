#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/temp_dir.h"
#include "support/fs/fs.h"

namespace jorv::fs {
namespace {

namespace stdfs = std::filesystem;

class Staging : public test_support::TempDirTest {
 protected:
  Staging() : TempDirTest("jorv-staging") {}
  void spit(const std::string& rel, const std::string& data) {
    stdfs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  // The names in `root_`, sorted.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(root_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Staging, SwapPutsTheNewFolderInPlaceAndHandsBackTheOld) {
  auto staged = make_staging_dir(root_);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->parent_path(), root_);
  EXPECT_TRUE(staged->filename().string().starts_with("."));
  EXPECT_TRUE(stdfs::is_empty(*staged));
  spit(staged->filename().string() + "/new.txt", "new");

  // Nothing in place yet: a plain rename.
  auto first = swap_into_place(*staged, root_ / "tool");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::nullopt);
  EXPECT_EQ(slurp(at("tool/new.txt")), "new");

  auto again = make_staging_dir(root_);
  ASSERT_TRUE(again);
  spit(again->filename().string() + "/newer.txt", "newer");
  auto second = swap_into_place(*again, root_ / "tool");
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(slurp(at("tool/newer.txt")), "newer");
  EXPECT_EQ(slurp((**second / "new.txt").string()), "new");

  // A link in the place is displaced itself; its target is not touched.
  spit("target/keep.txt", "keep");
  stdfs::remove_all(**second);
  stdfs::remove_all(root_ / "tool");
  stdfs::create_directory_symlink(root_ / "target", root_ / "tool");
  auto third_dir = make_staging_dir(root_);
  ASSERT_TRUE(third_dir);
  auto third = swap_into_place(*third_dir, root_ / "tool");
  ASSERT_TRUE(third && third->has_value());
  EXPECT_TRUE(stdfs::is_symlink(**third));
  EXPECT_FALSE(stdfs::is_symlink(root_ / "tool"));
  EXPECT_EQ(slurp(at("target/keep.txt")), "keep");

  EXPECT_EQ(swap_into_place(root_ / "missing", root_ / "tool").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(make_staging_dir(root_ / "no" / "parent").error(),
            "No such file or directory (os error 2)");
}

TEST_F(Staging, ReplaceWithCopyReplacesALinkAndKeepsItsTarget) {
  spit("new.aex", "new");
  ::chmod(at("new.aex").c_str(), 0750);
  spit("victim", "precious");
  stdfs::create_symlink(root_ / "victim", root_ / "tool.aex");
  ASSERT_TRUE(replace_with_copy(root_ / "new.aex", root_ / "tool.aex"));
  EXPECT_FALSE(stdfs::is_symlink(root_ / "tool.aex"));
  EXPECT_EQ(slurp(at("tool.aex")), "new");
  EXPECT_EQ(slurp(at("victim")), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(at("tool.aex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A failed copy leaves the old file and no temporary file behind.
  EXPECT_EQ(replace_with_copy(root_ / "missing", root_ / "tool.aex").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(slurp(at("tool.aex")), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"new.aex", "tool.aex", "victim"}));
}

TEST_F(Staging, StreamFileWritesPiecesAndRefusesALink) {
  auto file = StreamFile::create_nofollow(root_ / "download");
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write("ab"));
  ASSERT_TRUE(file->write(std::string("\0c", 2)));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(slurp(at("download")), std::string("ab\0c", 4));

  spit("victim", "precious");
  stdfs::create_symlink(root_ / "victim", root_ / "planted");
  EXPECT_EQ(StreamFile::create_nofollow(root_ / "planted").error(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(slurp(at("victim")), "precious");
}

}  // namespace
}  // namespace jorv::fs
