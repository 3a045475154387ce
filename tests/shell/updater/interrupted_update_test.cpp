// Self-updates killed part-way, at exact system calls: afterwards the program is whole where it
// belongs, or the next start puts it back, and the next start leaves no leftover.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bindfs.h"
#include "package_builder.h"
#include "support/fs/fs.h"

extern char** environ;

namespace jorv::shell::updater {
namespace {

namespace stdfs = std::filesystem;
using testing::make_tar_gz;
using testing::TarEntry;

// Runs `argv` and answers its wait status.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool strace_works() { return run({"strace", "-f", "-o", "/dev/null", "true"}) == 0; }

// `argv` run under strace with `faults` injected.
int run_with_faults(const std::vector<std::string>& faults, const std::vector<std::string>& argv) {
  std::vector<std::string> all = {"strace", "-f", "-o", "/dev/null"};
  for (const auto& f : faults) all.insert(all.end(), {"-e", f});
  all.insert(all.end(), argv.begin(), argv.end());
  return run(all);
}

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class InterruptedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (scripts/bootstrap installs it)";
    char pattern[] = "/tmp/jorv-interrupted-update-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    apps_ = root_ / "Applications";
    stdfs::create_directories(apps_);
  }
  void TearDown() override {
    if (!root_.empty()) stdfs::remove_all(root_);
  }

  stdfs::path root_;
  stdfs::path apps_;
};

using Files = std::map<std::string, std::string>;

const Files kOldBundle = {{"Contents/MacOS/JorvStudio", "old program"},
                          {"Contents/Info.plist", "<plist>1.0.4</plist>"},
                          {"Contents/Resources/only-old", "gone after the update"}};
const Files kNewBundle = {{"Contents/MacOS/JorvStudio", "new program"},
                          {"Contents/Info.plist", "<plist>1.0.5</plist>"},
                          {"Contents/Resources/only-new", "came with the update"}};

// The regular files below `folder` with their contents.
Files files_in(const stdfs::path& folder) {
  Files files;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      files[stdfs::relative(it->path(), folder).string()] = fs::read_bytes(it->path()).value();
    }
  }
  return files;
}

// "old" or "new" for a whole bundle, "none" when nothing is there, else "broken".
std::string state_of(const stdfs::path& bundle) {
  if (!stdfs::exists(stdfs::symlink_status(bundle))) return "none";
  const Files files = files_in(bundle);
  if (files == kOldBundle) return "old";
  if (files == kNewBundle) return "new";
  return "broken";
}

// The update package of a bundle: the new application's folder with the files of kNewBundle.
bool write_new_bundle_package(const stdfs::path& package) {
  std::vector<TarEntry> entries = {{"Jorv Studio.app/", "", TarEntry::dir, 0755}};
  for (const auto& [path, content] : kNewBundle) {
    entries.push_back({"Jorv Studio.app/" + path, content, TarEntry::file, 0755});
  }
  return fs::write_file(package, make_tar_gz(entries)).has_value();
}

TEST_F(InterruptedUpdate, ABundleUpdateKilledAtAnyStepLeavesTheApplicationWholeOrPutsItBack) {
  const auto bundle = apps_ / "Jorv Studio.app";
  const auto package = root_ / "update.app.tar.gz";
  ASSERT_TRUE(write_new_bundle_package(package));

  const std::string no_exchange = "inject=renameat2:error=EINVAL";
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    const char* after_kill;  // the bundle's state once the update is killed
    const char* after_start;
  };
  const Case cases[] = {
      {"while unpacking", {"inject=mkdir:signal=SIGKILL:when=3"}, "old", "old"},
      {"at the exchange", {"inject=renameat2:signal=SIGKILL:when=1"}, "old", "old"},
      {"while the old bundle is removed", {"inject=unlinkat:signal=SIGKILL:when=2"}, "new", "new"},
      // File systems that cannot exchange two names: the old bundle is set aside first.
      {"before the old bundle is set aside",
       {no_exchange, "inject=rename:signal=SIGKILL:when=1"},
       "old",
       "old"},
      {"between setting aside and moving in",
       {no_exchange, "inject=rename:signal=SIGKILL:when=2"},
       "none",
       "old"},
      {"while the set-aside bundle is removed",
       {no_exchange, "inject=unlinkat:signal=SIGKILL:when=1"},
       "new",
       "new"},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(apps_);
    for (const auto& [path, content] : kOldBundle) {
      stdfs::create_directories((bundle / path).parent_path());
      ASSERT_TRUE(fs::write_file(bundle / path, content));
    }
    const int status =
        run_with_faults(c.faults, {UPDATE_STEP, "install-bundle", bundle.string(), package});
    EXPECT_TRUE(killed(status)) << c.name << ": status " << status;
    EXPECT_EQ(state_of(bundle), c.after_kill) << c.name;

    ASSERT_EQ(run({UPDATE_STEP, "start", bundle.string(), "bundle"}), 0) << c.name;
    EXPECT_EQ(state_of(bundle), c.after_start) << c.name;
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Jorv Studio.app"}) << c.name;
  }
}

// The same steps on a file system that cannot exchange two names (the Applications folder on
// bindfs), killed at every call that changes the disk, then the user's part before the next start:
// a user who deleted the application keeps it deleted, whichever step the kill cut. Killed between
// setting the old bundle aside and moving the new one in, nothing stands there for the user to
// delete, and the start puts the old one back whole.
TEST_F(InterruptedUpdate, ABundleUpdateKilledAtAnyStepOnFuseNeverBringsBackADeletedApplication) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting bindfs needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is missing (no /dev/fuse)";
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "bindfs is missing (scripts/bootstrap installs it)";
  }
  const auto view = test_support::mount_bindfs(root_ / "backing", apps_);
  if (!view) GTEST_SKIP() << "bindfs could not mount here";
  stdfs::create_directory(apps_ / "a");
  stdfs::create_directory(apps_ / "b");
  const int exchanged = ::renameat2(AT_FDCWD, (apps_ / "a").c_str(), AT_FDCWD,
                                    (apps_ / "b").c_str(), RENAME_EXCHANGE);
  const int error = errno;
  stdfs::remove(apps_ / "a");
  stdfs::remove(apps_ / "b");
  if (exchanged == 0 || error != EINVAL) {
    GTEST_SKIP() << "this bindfs exchanges two names in one step; the test needs one that cannot";
  }

  const auto bundle = apps_ / "Jorv Studio.app";
  const auto package = root_ / "update.app.tar.gz";
  ASSERT_TRUE(write_new_bundle_package(package));
  // The mount point stays; only what is in it goes.
  auto clear = [&] {
    for (const auto& name : names_in(apps_)) stdfs::remove_all(apps_ / name);
  };
  auto install_old = [&] {
    clear();
    for (const auto& [path, content] : kOldBundle) {
      stdfs::create_directories((bundle / path).parent_path());
      ASSERT_TRUE(fs::write_file(bundle / path, content));
    }
  };

  int between_renames = 0;
  int after_move_in = 0;
  for (const char* call : {"mkdir", "rename", "renameat", "renameat2", "unlinkat", "rmdir"}) {
    for (int when = 1;; ++when) {
      const std::string step = std::string(call) + " " + std::to_string(when);
      const std::string fault =
          "inject=" + std::string(call) + ":signal=SIGKILL:when=" + std::to_string(when);
      bool ran_through = false;
      for (const bool user_deletes : {false, true}) {
        SCOPED_TRACE(step + (user_deletes ? ", the application deleted" : ", left alone"));
        install_old();
        const int status =
            run_with_faults({fault}, {UPDATE_STEP, "install-bundle", bundle.string(), package});
        if (!killed(status)) {
          ASSERT_EQ(status, 0) << "the update failed";
          ran_through = true;
          break;
        }
        const std::string after_kill = state_of(bundle);
        ASSERT_NE(after_kill, "broken");
        if (after_kill == "none") {
          // Between the two renames: nothing there for the user to delete.
          between_renames += user_deletes ? 0 : 1;
          ASSERT_EQ(run({UPDATE_STEP, "start", bundle.string(), "bundle"}), 0);
          EXPECT_EQ(state_of(bundle), "old");
          EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Jorv Studio.app"});
          continue;
        }
        if (after_kill == "new" && names_in(apps_).size() > 1) after_move_in += !user_deletes;
        if (user_deletes) stdfs::remove_all(bundle);
        ASSERT_EQ(run({UPDATE_STEP, "start", bundle.string(), "bundle"}), 0);
        if (user_deletes) {
          EXPECT_EQ(state_of(bundle), "none");
          EXPECT_EQ(names_in(apps_), std::vector<std::string>{});
        } else {
          EXPECT_EQ(state_of(bundle), after_kill);
          EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Jorv Studio.app"});
        }
      }
      if (ran_through || ::testing::Test::HasFatalFailure()) break;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The two windows that matter were really hit.
  EXPECT_GT(between_renames, 0);
  EXPECT_GT(after_move_in, 0);
  clear();
}

TEST_F(InterruptedUpdate, AnExecutableUpdateKilledPartWayLeavesNoWorkingFileAfterTheNextStart) {
  const auto program = apps_ / "jorv-studio";
  const auto package = root_ / "jorv-studio.new";
  ASSERT_TRUE(fs::write_file(package, "new program"));
  struct Case {
    const char* name;
    const char* fault;
  };
  for (const Case& c :
       {Case{"before the new file is flushed", "inject=fsync:signal=SIGKILL:when=1"},
        Case{"before the new file takes its place", "inject=rename:signal=SIGKILL:when=1"}}) {
    ASSERT_TRUE(fs::write_file(program, "old program"));
    const int status =
        run_with_faults({c.fault}, {UPDATE_STEP, "install-executable", program.string(), package});
    EXPECT_TRUE(killed(status)) << c.name << ": status " << status;
    EXPECT_EQ(fs::read_bytes(program).value(), "old program") << c.name;
    EXPECT_EQ(names_in(apps_).size(), 2u) << c.name << ": the killed update left its working file";

    ASSERT_EQ(run({UPDATE_STEP, "start", program.string(), "executable"}), 0);
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"jorv-studio"}) << c.name;
  }
}

// Only leftovers are removed: a working file that an update in progress holds stays, and so does
// another account's.
TEST_F(InterruptedUpdate, WorkingFilesInUseOrOfAnotherAccountStay) {
  const auto program = apps_ / "jorv-studio";
  ASSERT_TRUE(fs::write_file(program, "old program"));
  const auto held = apps_ / ".jorv-studio.update-Held01";
  ASSERT_TRUE(fs::write_file(held, "half written"));
  fs::unique_fd lock(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  std::vector<std::string> expected = {".jorv-studio.update-Held01", "jorv-studio"};
  if (::geteuid() == 0) {
    const auto foreign = apps_ / ".jorv-studio.update-Other1";
    ASSERT_TRUE(fs::write_file(foreign, "another account's"));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    expected.insert(expected.begin() + 1, ".jorv-studio.update-Other1");
  } else {
    std::cout << "not root: the case of another account's working file is skipped\n";
  }

  ASSERT_EQ(run({UPDATE_STEP, "start", program.string(), "executable"}), 0);
  EXPECT_EQ(names_in(apps_), expected);
  lock.reset();
  ASSERT_EQ(run({UPDATE_STEP, "start", program.string(), "executable"}), 0);
  expected.erase(expected.begin());
  EXPECT_EQ(names_in(apps_), expected) << "once released, the working file is a leftover";
}

}  // namespace
}  // namespace jorv::shell::updater
