// Updates on file systems that cannot exchange two names in one step set the old copy aside
// first. Killed while that copy goes, and the user's own change made before the next start: the
// start keeps the user's choice and the whole new copy, and never puts back a copy whose removal
// had begun. A tool folder that is a link to the user's checkout leaves no hidden link behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bindfs.h"
#include "crash_env.h"
#include "support/archive/zip_builder.h"
#include "tools/locations.h"

namespace jorv::tools {
namespace {

namespace stdfs = std::filesystem;
using ::jorv::testing::ZipBuilder;
using testing::slurp;
using testing::spit;
using testing::strace_usable;
using testing::tree;
using Tree = std::map<std::string, std::string>;

TEST(CrashChild, Run) { testing::run_crash_child(); }

// Enough entries besides the version file for a removal to be killed early, midway and late.
constexpr int kFolders = 20;
constexpr int kFilesEach = 15;
// What the removal of one copy unlinks: the files and their folders, the version file and its
// folder, the copy itself.
constexpr int kEntries = kFolders * (kFilesEach + 1) + 3;

// Every rename that would exchange two names or refuse to replace answers EINVAL, as on a FUSE
// file system (bindfs) or a network home.
const std::string kNoExchange = "inject=renameat2:error=EINVAL";

struct Kind {
  std::string label;
  std::string prefix;
  std::string download;  // the installation file's name
  std::string top;       // the archive's folder that becomes the tool
  std::string version_file;
};

const Kind kCep{"CEP extension", "ZOMEL", "Sample.zxp", "", "CSXS/manifest.xml"};
const Kind kBundle{"plug-in bundle", "BUNDL", "Bundle.zip", "Bundle Tool.plugin/",
                   "Contents/Info.plist"};

std::string version_text(const Kind& kind, const std::string& version) {
  if (kind.prefix == kCep.prefix) {
    return "<ExtensionManifest ExtensionBundleId=\"co.jorvstudio.sample-tool\" "
           "ExtensionBundleVersion=\"" +
           version + "\">\n";
  }
  return "<plist>\n<key>CFBundleShortVersionString</key>\n<string>" + version +
         "</string>\n</plist>\n";
}

// What the user does between the crash and the next start.
enum class User { leaves_it, deletes_it, renames_it };

const char* label(User user) {
  switch (user) {
    case User::leaves_it:
      return "the tool left alone";
    case User::deletes_it:
      return "the tool deleted";
    case User::renames_it:
      return "the tool renamed";
  }
  return "";
}

class SetAside : public testing::CrashEnv {
 protected:
  void SetUp() override {
    CrashEnv::SetUp();
    write_cache({{"Sample Tool", "ZOMEL"}, {"Bundle Tool", "BUNDL"}});
    write_identity("tok");
  }

  stdfs::path place(const Kind& kind) const {
    return kind.prefix == kCep.prefix ? cep_dir("Sample Tool")
                                      : plugin_dir() / "Bundle Tool.plugin";
  }
  stdfs::path renamed(const Kind& kind) const {
    return place(kind).parent_path() / ("Renamed " + place(kind).filename().string());
  }

  // The server hands out this version of the tool from now on.
  void serve(const Kind& kind, const std::string& version) {
    ZipBuilder zip;
    zip.add(kind.top + kind.version_file, version_text(kind, version));
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFilesEach; ++f) {
        zip.add(kind.top + "d" + std::to_string(d) + "/f" + std::to_string(f), version);
      }
    }
    zip.write(root_ / "scratch.zip");
    vendor_.route("GET", "/api/v1/tools/installation-file",
                  {.headers = {{"Content-Disposition", "filename=" + kind.download}},
                   .body = slurp(root_ / "scratch.zip")});
  }

  // Installs `version` where nothing stands, and returns its tree.
  Tree install_fresh(const Kind& kind, const std::string& version) {
    stdfs::remove_all(place(kind));
    stdfs::remove_all(renamed(kind));
    serve(kind, version);
    const auto done = install_from_server(app_, kind.prefix, vendor_.base_url());
    EXPECT_TRUE(done) << done.error();
    return tree(place(kind));
  }

  // The hidden entries beside the tool whose names begin with `lead`.
  std::size_t hidden_named(const Kind& kind, std::string_view lead) const {
    std::size_t count = 0;
    for (const auto& name : hidden(place(kind).parent_path())) count += name.starts_with(lead);
    return count;
  }

  void act(const Kind& kind, User user) {
    if (user == User::deletes_it) stdfs::remove_all(place(kind));
    if (user == User::renames_it) stdfs::rename(place(kind), renamed(kind));
  }

  // After the start: the user's choice stands, the new copy is whole wherever the user left it,
  // and nothing hidden stays.
  void expect_users_choice(const Kind& kind, User user, const Tree& new_tree) {
    if (user == User::leaves_it) {
      EXPECT_EQ(tree(place(kind)), new_tree);
      EXPECT_EQ(check_tool_installed(app_, kind.prefix), "3.0.0");
    } else {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(place(kind))));
      EXPECT_EQ(check_tool_installed(app_, kind.prefix), std::nullopt);
    }
    if (user == User::renames_it) {
      EXPECT_EQ(tree(renamed(kind)), new_tree);
    }
    EXPECT_EQ(hidden(place(kind).parent_path()), std::vector<std::string>{});
    EXPECT_TRUE(stdfs::is_empty(tmp_));
  }
};

TEST_F(SetAside, ACopyKilledWhileItGoesNeverComesBackOverTheUsersChoice) {
  if (!strace_usable()) GTEST_SKIP() << "strace is missing or may not trace here";
  for (const Kind& kind : {kCep, kBundle}) {
    const Tree new_tree = install_fresh(kind, "3.0.0");
    // Early, midway and late in the removal, and at the rename that marks the copy for removal
    // (without the exchange, renameat stands in for the rename that refuses to replace).
    for (const Kill& kill : {Kill{"unlinkat", 1}, Kill{"unlinkat", kEntries / 2},
                             Kill{"unlinkat", kEntries - 3}, Kill{"renameat", 1}}) {
      for (const User user : {User::leaves_it, User::deletes_it, User::renames_it}) {
        SCOPED_TRACE(kind.label + ", killed at " + kill.call + " " + std::to_string(kill.when) +
                     ", " + label(user));
        install_fresh(kind, "2.0.0");
        serve(kind, "3.0.0");
        ASSERT_TRUE(run_faulted(kind.prefix, {kNoExchange, kill.inject()}));
        ASSERT_EQ(tree(place(kind)), new_tree);
        // The old copy is still set aside whole, or on its way to removal under a name of its own.
        ASSERT_EQ(hidden_named(kind, kill.call == "renameat" ? ".jorv-old-" : ".jorv-removing-"),
                  1u);
        act(kind, user);
        recover_tool_leftovers();
        expect_users_choice(kind, user, new_tree);
      }
    }
  }
}

// Killed between the two renames, nothing stands at the place: the old copy is the installation
// and goes back whole.
TEST_F(SetAside, ACopyKilledBetweenTheTwoRenamesComesBackWhole) {
  if (!strace_usable()) GTEST_SKIP() << "strace is missing or may not trace here";
  for (const Kind& kind : {kCep, kBundle}) {
    SCOPED_TRACE(kind.label);
    const Tree old_tree = install_fresh(kind, "2.0.0");
    serve(kind, "3.0.0");
    ASSERT_TRUE(run_faulted(kind.prefix, {kNoExchange, Kill{"rename", 2}.inject()}));
    ASSERT_FALSE(stdfs::exists(stdfs::symlink_status(place(kind))));
    ASSERT_EQ(hidden_named(kind, ".jorv-old-"), 1u);
    recover_tool_leftovers();
    EXPECT_EQ(tree(place(kind)), old_tree);
    EXPECT_EQ(check_tool_installed(app_, kind.prefix), "2.0.0");
    EXPECT_EQ(hidden(place(kind).parent_path()), std::vector<std::string>{});
  }
}

// The same on a file system that really cannot exchange two names: the CEP extensions folder on
// bindfs.
class SetAsideOnFuse : public SetAside {
 protected:
  void SetUp() override {
    SetAside::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting bindfs needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is missing (no /dev/fuse)";
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "bindfs is missing (scripts/bootstrap installs it)";
    }
    mount_ = test_support::mount_bindfs(root_ / "backing", cep_dir("Sample Tool").parent_path());
    if (!mount_) GTEST_SKIP() << "bindfs could not mount here";
    const stdfs::path& at = mount_->path();
    stdfs::create_directory(at / "a");
    stdfs::create_directory(at / "b");
    const int exchanged =
        ::renameat2(AT_FDCWD, (at / "a").c_str(), AT_FDCWD, (at / "b").c_str(), RENAME_EXCHANGE);
    const int error = errno;
    stdfs::remove(at / "a");
    stdfs::remove(at / "b");
    if (exchanged == 0 || error != EINVAL) {
      GTEST_SKIP() << "this bindfs exchanges two names in one step; the rows need one that cannot";
    }
  }
  void TearDown() override {
    mount_.reset();
    SetAside::TearDown();
  }

  std::unique_ptr<test_support::BindfsMount> mount_;
};

TEST_F(SetAsideOnFuse, ACopyKilledWhileItGoesNeverComesBackAndOneKilledBetweenRenamesDoes) {
  if (!strace_usable()) GTEST_SKIP() << "strace is missing or may not trace here";
  const Tree new_tree = install_fresh(kCep, "3.0.0");
  for (const User user : {User::deletes_it, User::renames_it}) {
    SCOPED_TRACE(label(user));
    install_fresh(kCep, "2.0.0");
    serve(kCep, "3.0.0");
    ASSERT_TRUE(run_killed(kCep.prefix, "unlinkat", kEntries / 2));
    ASSERT_EQ(tree(place(kCep)), new_tree);
    ASSERT_EQ(hidden_named(kCep, ".jorv-removing-"), 1u);
    act(kCep, user);
    recover_tool_leftovers();
    expect_users_choice(kCep, user, new_tree);
  }

  const Tree old_tree = install_fresh(kCep, "2.0.0");
  serve(kCep, "3.0.0");
  ASSERT_TRUE(run_killed(kCep.prefix, "rename", 2));
  ASSERT_FALSE(stdfs::exists(stdfs::symlink_status(place(kCep))));
  recover_tool_leftovers();
  EXPECT_EQ(tree(place(kCep)), old_tree);
  EXPECT_EQ(check_tool_installed(app_, kCep.prefix), "2.0.0");
  EXPECT_EQ(hidden(mount_->path()), std::vector<std::string>{});
}

// A tool folder that is a link to the user's own checkout, the installation killed at the first
// call after the exchange (the removal of what it displaced): the start removes the link under
// its hidden name as a link, and the checkout stays as it was.
TEST_F(SetAside, ALinkedToolFolderLeavesNoHiddenEntryAndItsCheckoutAsItWas) {
  if (!strace_usable()) GTEST_SKIP() << "strace is missing or may not trace here";
  for (const Kind& kind : {kCep, kBundle}) {
    SCOPED_TRACE(kind.label);
    const auto checkout = root_ / ("checkout of the " + kind.label);
    spit(checkout / kind.version_file, version_text(kind, "4.0.0-dev"));
    spit(checkout / "src" / "main.js", "work in progress");
    const Tree before = tree(checkout);
    stdfs::create_directories(place(kind).parent_path());
    stdfs::create_directory_symlink(checkout, place(kind));
    serve(kind, "3.0.0");

    ASSERT_TRUE(run_killed(kind.prefix, "unlink", 1));
    std::vector<std::string> links;
    for (const auto& name : hidden(place(kind).parent_path())) {
      const auto path = place(kind).parent_path() / name;
      if (stdfs::is_symlink(path) && stdfs::read_symlink(path) == checkout) links.push_back(name);
    }
    ASSERT_EQ(links.size(), 1u) << "the link was not displaced to a hidden name";

    recover_tool_leftovers();
    EXPECT_EQ(hidden(place(kind).parent_path()), std::vector<std::string>{});
    EXPECT_EQ(tree(checkout), before);
    EXPECT_FALSE(stdfs::is_symlink(place(kind)));
    EXPECT_EQ(check_tool_installed(app_, kind.prefix), "3.0.0");
  }
}

}  // namespace
}  // namespace jorv::tools
