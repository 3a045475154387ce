/*
 * Checks that get_jorv_studio_dir finds the shared data folder, creates it when needed and reports
 * failures as text. Each test works below its own temporary XDG_DATA_HOME, and two guards put the
 * environment back.
 */
#include "login/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "support/fs/fs.h"

namespace jorv::login {
namespace {

namespace stdfs = std::filesystem;

// Saves an environment variable and puts it back when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/jorv-datadir-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Members are built before SetUp and destroyed after TearDown, so the guards save the original
  // values and restore them last. HOME is guarded because one test unsets it.
  EnvGuard xdg_{"XDG_DATA_HOME"};
  EnvGuard home_{"HOME"};
  stdfs::path root_;
  shell::AppHandle app_{nullptr, "co.jorvstudio.main"};
};

TEST_F(DataDirTest, SitsBesideTheIdentifierFolderAndIsCreated) {
  auto dir = get_jorv_studio_dir(app_);
  ASSERT_TRUE(dir) << dir.error();
  // The identifier folder would be share/co.jorvstudio.main; its parent, share, is the base for
  // Jorv Studio/App, and the identifier folder itself is not created.
  EXPECT_EQ(*dir, root_ / "share" / "Jorv Studio" / "App");
  EXPECT_TRUE(stdfs::is_directory(*dir));
  EXPECT_FALSE(stdfs::exists(root_ / "share" / "co.jorvstudio.main"));
}

TEST_F(DataDirTest, CreatedAgainAfterDeletion) {
  ASSERT_TRUE(get_jorv_studio_dir(app_));
  ASSERT_TRUE(fs::write_file(root_ / "share" / "Jorv Studio" / "App" / "prefs.json", "{}"));
  stdfs::remove_all(root_ / "share" / "Jorv Studio");
  auto dir = get_jorv_studio_dir(app_);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(stdfs::is_directory(*dir));
}

TEST_F(DataDirTest, PlainFileInTheWayFailsWithFileSystemText) {
  ASSERT_TRUE(fs::create_dir_all(root_ / "share" / "Jorv Studio"));
  ASSERT_TRUE(fs::write_file(root_ / "share" / "Jorv Studio" / "App", "not a folder"));
  // A file at the last path component gives EEXIST (17); a file in place of a parent folder, as
  // below, gives ENOTDIR (20).
  EXPECT_EQ(get_jorv_studio_dir(app_).error(), "File exists (os error 17)");

  stdfs::remove_all(root_ / "share");
  ASSERT_TRUE(fs::create_dir_all(root_ / "share"));
  ASSERT_TRUE(fs::write_file(root_ / "share" / "Jorv Studio", "not a folder"));
  EXPECT_EQ(get_jorv_studio_dir(app_).error(), "Not a directory (os error 20)");
}

TEST_F(DataDirTest, FailuresOfThePathFacility) {
  // No usable user data folder at all: the shell's own text is passed on.
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto no_home = get_jorv_studio_dir(app_);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), app_.app_data_dir().error());

  // A per-application folder that is the root has no parent.
  ::setenv("XDG_DATA_HOME", "/", 1);
  // An empty identifier adds nothing to the path, so the folder stays the root.
  shell::AppHandle rootless{nullptr, ""};
  EXPECT_EQ(get_jorv_studio_dir(rootless).error(), "Could not get parent of app data dir");
}

}  // namespace
}  // namespace jorv::login
