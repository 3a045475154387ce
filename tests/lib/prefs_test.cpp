/*
 * Checks read_prefs and write_prefs against real files in a fresh temporary folder. The fixture
 * points XDG_DATA_HOME there before each test, so the data directory found through app_ lies
 * inside it, and restores the variable afterwards. Tests plant raw bytes and read them back
 * through read_prefs, or save through write_prefs and compare the bytes on disk. A missing or
 * malformed record reads as false, just like a stored false.
 */
#include "lib/prefs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "support/fs/fs.h"

namespace jorv::lib {
namespace {

namespace stdfs = std::filesystem;

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = ::getenv("XDG_DATA_HOME")) old_xdg_ = v;
    // mkdtemp fills in the X characters in place, so the pattern must be a writable array and
    // root_ is taken from it only after the call.
    char pattern[] = "/tmp/jorv-prefs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
  }
  void TearDown() override {
    if (old_xdg_) {
      ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    stdfs::remove_all(root_);
  }
  stdfs::path data_dir() const { return root_ / "share" / "Jorv Studio" / "App"; }
  stdfs::path prefs_file() const { return data_dir() / "prefs.json"; }

  std::optional<std::string> old_xdg_;
  stdfs::path root_;
  shell::AppHandle app_{nullptr, "co.jorvstudio.main"};
};

TEST_F(PrefsTest, MissingFileReadsFalse) { EXPECT_FALSE(read_prefs(app_)); }

TEST_F(PrefsTest, ReadsOnlyAWellFormedRecord) {
  struct Case {
    std::string content;
    bool expected;
  };
  // Unknown keys and the one-element array form are accepted. A repeated key fails even when both
  // values agree, and so does a further token after the closing brace.
  const Case cases[] = {
      {R"({"launch_in_background":true})", true},
      {R"({"launch_in_background":true,"other":[1,2]})", true},
      {R"({"other":null,"launch_in_background":true})", true},
      {"[true]", true},
      {" \t\r\n{ \"launch_in_background\" : true }\r\n ", true},
      {R"({"launch_in_background":false})", false},
      {R"({"launch_in_background":"true"})", false},
      {R"({"launch_in_background":1})", false},
      {R"({"launch_in_background":null})", false},
      {R"({"launch_in_background":true}x)", false},
      {R"({"launch_in_background":true}{})", false},
      {R"({"launch_in_background":true,"launch_in_background":true})", false},
      {"[true,false]", false},
      {"[]", false},
      {"", false},
      {"{}", false},
      {"true", false},
      {R"({"launch_in_background":tru)", false},
      {"{\"launch_in_background\":true,\"x\":\"\xFF\"}", false},  // not UTF-8
  };
  ASSERT_TRUE(fs::create_dir_all(data_dir()));
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file(prefs_file(), c.content));
    EXPECT_EQ(read_prefs(app_), c.expected) << c.content;
  }
}

TEST_F(PrefsTest, WritesCompactRecordWithoutLineEnd) {
  write_prefs(app_, Prefs{.launch_in_background = true});
  auto bytes = fs::read_bytes(prefs_file());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, R"({"launch_in_background":true})");
  // The quoted key takes 22 bytes, the braces and colon 3 and true 4, which makes 29; false is one
  // byte longer.
  EXPECT_EQ(bytes->size(), 29u);
  EXPECT_TRUE(read_prefs(app_));

  write_prefs(app_, Prefs{.launch_in_background = false});
  EXPECT_EQ(fs::read_bytes(prefs_file()).value(), R"({"launch_in_background":false})");
  EXPECT_EQ(fs::read_bytes(prefs_file())->size(), 30u);
  EXPECT_FALSE(read_prefs(app_));

  // A longer earlier file is truncated, not overlaid.
  ASSERT_TRUE(fs::write_file(prefs_file(), std::string(100, ' ')));
  write_prefs(app_, Prefs{.launch_in_background = true});
  EXPECT_EQ(fs::read_bytes(prefs_file())->size(), 29u);
}

TEST_F(PrefsTest, DataDirectoryBlockedByPlainFile) {
  ASSERT_TRUE(fs::create_dir_all(data_dir().parent_path()));
  ASSERT_TRUE(fs::write_file(data_dir(), R"({"launch_in_background":true})"));
  // The planted file holds a valid true record, but it sits where the folder belongs, so it must
  // not be read as prefs.json.
  EXPECT_FALSE(read_prefs(app_));
  write_prefs(app_, Prefs{.launch_in_background = true});
  EXPECT_EQ(fs::read_bytes(data_dir()).value(), R"({"launch_in_background":true})");
  EXPECT_TRUE(stdfs::is_regular_file(data_dir()));
}

TEST_F(PrefsTest, DirectoryRecreatedAfterDeletion) {
  write_prefs(app_, Prefs{.launch_in_background = true});
  stdfs::remove_all(root_ / "share" / "Jorv Studio");
  // The read alone must bring the folder back, which is why the directory is checked before the
  // next write.
  EXPECT_FALSE(read_prefs(app_));
  EXPECT_TRUE(stdfs::is_directory(data_dir()));
  write_prefs(app_, Prefs{.launch_in_background = true});
  EXPECT_TRUE(read_prefs(app_));
}

}  // namespace
}  // namespace jorv::lib
