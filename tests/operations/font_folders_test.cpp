#include "operations/font_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

class FontFoldersTest : public test_support::TempDirTest {
 protected:
  FontFoldersTest() : TempDirTest("font-folders") {}

  void SetUp() override {
    TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }

  stdfs::path memory() const { return root_ / "data" / "Jorv Studio" / "App" / "font-folders"; }

  // The remembered folders, by the paths their entries hold.
  std::vector<std::string> remembered() const {
    std::vector<std::string> paths;
    if (!stdfs::exists(memory())) return paths;
    for (const auto& entry : stdfs::directory_iterator(memory())) {
      const std::string name = entry.path().filename().string();
      if (name != "copying.lock") paths.push_back(slurp(entry.path().string()));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

// Each folder is remembered once, by its absolute path, in a memory of this user's alone; a sweep
// forgets those that are clean or gone and keeps one it cannot look into.
TEST_F(FontFoldersTest, FoldersAreRememberedOnceAndForgottenWhenCleanOrGone) {
  stdfs::create_directories(root_ / "clean");
  stdfs::create_directories(root_ / "shut");
  const stdfs::path previous = stdfs::current_path();
  stdfs::current_path(root_);
  for (const char* folder : {"clean", "clean", "gone", "shut"}) (void)note_font_copy(folder);
  stdfs::current_path(previous);
  const std::vector<std::string> all = {(root_ / "clean").string(), (root_ / "gone").string(),
                                        (root_ / "shut").string()};
  EXPECT_EQ(remembered(), all);
  struct stat st {};
  ASSERT_EQ(::stat(memory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod((root_ / "shut").c_str(), 0);
  sweep_font_folders();
  ::chmod((root_ / "shut").c_str(), 0700);
  // Root looks into every folder whatever its bits.
  const std::vector<std::string> left = {(root_ / "shut").string()};
  EXPECT_EQ(remembered(), ::geteuid() == 0 ? std::vector<std::string>{} : left);
}

// A fonts folder reached through a link is swept where the link leads, as the copy wrote there.
TEST_F(FontFoldersTest, AFolderReachedThroughALinkIsSweptAndForgotten) {
  stdfs::create_directories(root_ / "real");
  stdfs::create_directory_symlink(root_ / "real", root_ / "link");
  (void)note_font_copy((root_ / "link").string());
  sweep_font_folders();
  EXPECT_EQ(remembered(), std::vector<std::string>{});
}

// While a copy holds its note, a sweep forgets nothing: a temporary the copy makes later must
// still be found after a kill.
TEST_F(FontFoldersTest, ASweepBesideARunningCopyForgetsNothing) {
  stdfs::create_directories(root_ / "fonts");
  const fs::unique_fd copying = note_font_copy((root_ / "fonts").string());
  ASSERT_TRUE(copying);
  sweep_font_folders();
  EXPECT_EQ(remembered(), std::vector<std::string>{(root_ / "fonts").string()});
}

}  // namespace
}  // namespace jorv::operations
