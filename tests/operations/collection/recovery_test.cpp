// A collection cut short, and what the user does before the program starts again: the start keeps
// everything the user made or changed, leaves no hidden working folder, and names in its log
// whatever it left where. Collections and starts run as processes of their own, killed by strace
// at the system call that makes each point.

#include "operations/collection/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/drive_image.h"
#include "common/temp_dir.h"
#include "common/tmpfs.h"
#include "operations/zomel_operations.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::drive_name;
using test_support::DriveImage;
using test_support::DriveKind;

constexpr const char* kChildRoot = "JORV_COLLECTION_RECOVERY_ROOT";
constexpr const char* kStartChild = "JORV_COLLECTION_RECOVERY_START";

// The collection under test: two files into the footage folder (one in a sub-folder), and three
// into an outside folder whose files of those names it replaces.
CopyAssetsResult collect(const stdfs::path& root, const std::string& tag = "new") {
  const std::string src = (root / ("src-" + tag)).string();
  return copy_assets((root / "out").string(), (root / "out" / "Footage").string(),
                     {{src + "/b.mov", "", false},
                      {src + "/s.mov", "sub", false},
                      {src + "/x1.mov", (root / "other").string(), false},
                      {src + "/x2.mov", (root / "other").string(), false},
                      {src + "/x3.mov", (root / "other").string(), false}});
}

TEST(CollectionRecovery, Child) {
  const char* root = std::getenv(kChildRoot);
  if (root == nullptr) GTEST_SKIP() << "runs only as a child of the recovery tests";
  std::_Exit(collect(root).success ? 0 : 1);
}

// The program's start.
TEST(CollectionRecovery, Start) {
  if (std::getenv(kStartChild) == nullptr) GTEST_SKIP() << "runs only as a recovery test's child";
  settle_unfinished_collections();
  std::_Exit(0);
}

using Tree = std::map<std::string, std::string>;

// Every entry below `folder` by its relative path, with the bytes of files.
Tree tree(const stdfs::path& folder) {
  Tree entries;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path(), std::ios::binary);
    entries[stdfs::relative(it->path(), folder).string()] =
        it->is_regular_file() ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
  }
  return entries;
}

void write(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string self_exe() { return stdfs::read_symlink("/proc/self/exe").string(); }

// Runs this test program's test `test` in a child, with `env` set and its standard error in
// `log`, under `strace_args` when given; the child's exit status, -1 when a signal ended it.
int run_child(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
              const stdfs::path& log, const std::vector<std::string>& strace_args = {}) {
  const std::string self = self_exe();
  const std::string filter = "--gtest_filter=CollectionRecovery." + test;
  std::vector<std::string> args;
  if (!strace_args.empty()) {
    args = {"strace", "-f", "-qq", "-o", "/dev/null"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
  }
  args.insert(args.end(), {self, filter});
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

bool strace_works() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// A fresh ext4 image mounted for one test, where a removed folder's inode number comes back at
// once; none without root or loop devices.
class Ext4Image {
 public:
  static std::unique_ptr<Ext4Image> make(const stdfs::path& at) {
    if (::geteuid() != 0) return nullptr;
    stdfs::create_directories(at);
    const std::string image = at.string() + ".img";
    const std::string command = "truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image +
                                "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" +
                                at.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return nullptr;
    return std::unique_ptr<Ext4Image>(new Ext4Image(at, image));
  }
  ~Ext4Image() {
    ::umount2(at_.c_str(), MNT_DETACH);
    std::error_code ec;
    stdfs::remove(image_, ec);
  }
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;

 private:
  Ext4Image(stdfs::path at, std::string image) : at_(std::move(at)), image_(std::move(image)) {}
  stdfs::path at_;
  std::string image_;
};

class CollectionRecoveryTest : public test_support::TempDirTest {
 protected:
  CollectionRecoveryTest() : TempDirTest("collection-recovery") {}

  void SetUp() override {
    TempDirTest::SetUp();
    data_ = root_ / "data";
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    records_ = data_ / "Jorv Studio" / "App" / "collections";
  }

  // The sources of a collection tagged `tag`, and the places as the user had them.
  static void make_places(const stdfs::path& root, const std::string& tag = "new") {
    for (const char* name : {"b.mov", "s.mov", "x1.mov", "x2.mov", "x3.mov"}) {
      write(root / ("src-" + tag) / name, tag + " " + name);
    }
    write(root / "out" / "Footage" / "old1.txt", "old 1");
    write(root / "out" / "Footage" / "keep" / "old2.txt", "old 2");
    write(root / "out" / "Footage" / "keep" / "old3.txt", "old 3");
    for (const char* name : {"x1.mov", "x2.mov", "x3.mov"}) {
      write(root / "other" / name, std::string("old ") + name);
    }
  }

  static Tree collected(const std::string& tag = "new") {
    return {{"b.mov", tag + " b.mov"}, {"sub", ""}, {"sub/s.mov", tag + " s.mov"}};
  }

  // Runs the program's start in a process of its own; its log is added to `log_`.
  void start() const { ASSERT_EQ(run_child("Start", {{kStartChild, "1"}}, log_), 0); }

  std::string log() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool records_left() const { return stdfs::exists(records_) && !stdfs::is_empty(records_); }

  // A new drive of `kind` for one row of a table over drives, with no record and a log of its
  // own; none, and the reason added to `skipped`, where this machine cannot make one.
  std::unique_ptr<DriveImage> fresh_drive(DriveKind kind, std::string& skipped) {
    std::string why;
    auto drive = DriveImage::make(kind, root_ / (std::string("drive-") + drive_name(kind)), why);
    if (!drive) {
      skipped += why + "; ";
      return nullptr;
    }
    stdfs::remove_all(records_);
    log_ = root_ / (std::string("log-") + drive_name(kind));
    return drive;
  }

  // Every hidden working folder and every kept entry below `folder`.
  static std::vector<std::string> matching(const stdfs::path& folder, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& [path, bytes] : tree(folder)) {
      if (stdfs::path(path).filename().string().find(part) != std::string::npos) {
        found.push_back((folder / path).string());
      }
    }
    return found;
  }

  // The `(kept …)` entries on disk below `root`, and those the log names: whatever the start left
  // in sight must be named, and nothing else.
  std::pair<std::set<std::string>, std::set<std::string>> kept_and_named(
      const stdfs::path& root) const {
    std::set<std::string> kept;
    for (const std::string& path : matching(root, " (kept ")) {
      if (stdfs::path(path).filename().string().find(" (kept ") != std::string::npos) {
        kept.insert(path);
      }
    }
    std::set<std::string> named;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      const auto at_kept = line.find(": kept ");
      if (at_kept == std::string::npos) continue;
      const auto end = line.rfind(" (");
      named.insert(line.substr(at_kept + 7, end - at_kept - 7));
    }
    return {kept, named};
  }

  // Kills the collection of `root` at its `nth` renameat2 call naming `path`.
  void kill_at_rename_of(const stdfs::path& root, const stdfs::path& path, int nth = 1) const {
    ASSERT_EQ(run_child("Child", {{kChildRoot, root.string()}}, root_ / "collect-log",
                        {"-P", path.string(), "-e", "trace=renameat2", "-e",
                         "inject=renameat2:signal=SIGKILL:when=" + std::to_string(nth)}),
              -1)
        << "the collection was not killed";
    ASSERT_TRUE(records_left());
  }

  static Tree old_footage() {
    return {{"old1.txt", "old 1"},
            {"keep", ""},
            {"keep/old2.txt", "old 2"},
            {"keep/old3.txt", "old 3"}};
  }

  stdfs::path data_;
  stdfs::path records_;
  stdfs::path log_;
};

enum class Kill { footage_exchanged, among_outside, removing_old };
enum class User {
  nothing,
  adds_to_footage,
  adds_to_sub_folder,
  remakes_footage,
  edits_outside,
  renames_over_outside,
  removes_hidden,
  moves_project,
};

TEST_F(CollectionRecoveryTest, NothingTheUserDidAfterAKillIsLostAndNothingStaysHidden) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed";
  const auto image = Ext4Image::make(root_ / "disk");
  const stdfs::path base = image ? root_ / "disk" : root_ / "plain";
  const struct {
    const char* name;
    Kill kill;
  } kills[] = {{"after the footage folder's exchange", Kill::footage_exchanged},
               {"among the outside exchanges", Kill::among_outside},
               {"during the removal of the old entries", Kill::removing_old}};
  const struct {
    const char* name;
    User user;
  } users[] = {{"nothing", User::nothing},
               {"a file added to the footage folder", User::adds_to_footage},
               {"a file added in a sub-folder", User::adds_to_sub_folder},
               {"the footage folder removed and made again", User::remakes_footage},
               {"an outside file edited in place", User::edits_outside},
               {"an outside file replaced by a rename", User::renames_over_outside},
               {"the hidden working folders removed", User::removes_hidden},
               {"the project folder moved", User::moves_project}};
  int row = 0;
  bool remade_once = false;
  for (const auto& kill : kills) {
    for (const auto& user : users) {
      SCOPED_TRACE(std::string(kill.name) + ", then " + user.name);
      const stdfs::path root = base / ("row" + std::to_string(row++));
      log_ = root_ / ("log" + std::to_string(row));
      stdfs::remove_all(records_);
      make_places(root);
      const stdfs::path footage = root / "out" / "Footage";
      const stdfs::path other = root / "other";

      std::vector<std::string> at;
      if (kill.kill == Kill::removing_old) {
        at = {"-e", "trace=unlinkat", "-e", "inject=unlinkat:signal=SIGKILL:when=2"};
      } else {
        const auto path = other / (kill.kill == Kill::footage_exchanged ? "x1.mov" : "x2.mov");
        at = {"-P", path.string(),
              "-e", "trace=renameat2",
              "-e", "inject=renameat2:signal=SIGKILL:when=1"};
      }
      const stdfs::path collect_log = root_ / "collect-log";
      ASSERT_EQ(run_child("Child", {{kChildRoot, root.string()}}, collect_log, at), -1)
          << "the collection was not killed";
      // Where the kill left it: the footage folder is the new one, the outside files so far.
      ASSERT_EQ(tree(footage), collected());
      ASSERT_EQ(tree(other).count("x1.mov") ? tree(other).at("x1.mov") : "",
                kill.kill == Kill::footage_exchanged ? "old x1.mov" : "new x1.mov");
      ASSERT_TRUE(records_left());

      // What the user does before the next start, and what of it must be there after.
      Tree theirs;
      switch (user.user) {
        case User::nothing:
          break;
        case User::adds_to_footage:
          write(footage / "mine.txt", "mine");
          theirs["out/Footage/mine.txt"] = "mine";
          break;
        case User::adds_to_sub_folder:
          write(footage / "sub" / "mine.txt", "mine");
          theirs["out/Footage/sub/mine.txt"] = "mine";
          break;
        case User::remakes_footage: {
          if (!image) break;
          struct stat made {};
          ASSERT_EQ(::stat(footage.c_str(), &made), 0);
          stdfs::remove_all(footage);
          // Fresh folders until the file system hands the number back.
          bool same = false;
          for (int i = 0; i < 2000 && !same; ++i) {
            const auto fresh = root / ("fresh" + std::to_string(i));
            stdfs::create_directory(fresh);
            struct stat st {};
            ::stat(fresh.c_str(), &st);
            same = st.st_ino == made.st_ino;
            if (same) stdfs::rename(fresh, footage);
          }
          ASSERT_TRUE(same) << "the inode number did not come back";
          remade_once = true;
          for (const auto& entry : stdfs::directory_iterator(root)) {
            if (entry.path().filename().string().starts_with("fresh")) stdfs::remove(entry);
          }
          write(footage / "mine.txt", "mine");
          theirs["out/Footage/mine.txt"] = "mine";
          break;
        }
        case User::edits_outside: {
          std::ofstream(other / "x1.mov", std::ios::binary | std::ios::app) << "+edit";
          theirs["other/x1.mov"] = tree(other).at("x1.mov");
          break;
        }
        case User::renames_over_outside:
          write(root / "x2.tmp", "theirs");
          stdfs::rename(root / "x2.tmp", other / "x2.mov");
          theirs["other/x2.mov"] = "theirs";
          break;
        case User::removes_hidden:
          for (const std::string& hidden : matching(root, ".jorv-collecting-")) {
            stdfs::remove_all(hidden);
          }
          break;
        case User::moves_project:
          stdfs::rename(root / "out", root / "moved");
          break;
      }
      const Tree before_start = tree(root);

      start();
      if (user.user == User::moves_project) {
        // Its places are not where the collection left them: nothing is touched, and the log
        // says why; once the project is back, the next start settles it.
        EXPECT_EQ(tree(root), before_start);
        EXPECT_TRUE(records_left());
        EXPECT_NE(log().find("not settled yet"), std::string::npos) << log();
        stdfs::rename(root / "moved", root / "out");
        start();
      }

      const Tree after = tree(root);
      for (const auto& [path, bytes] : theirs) {
        EXPECT_EQ(after.count(path) ? after.at(path) : "<gone>", bytes) << path;
      }
      EXPECT_EQ(matching(root, ".jorv-"), std::vector<std::string>{}) << "hidden leftovers";
      EXPECT_FALSE(records_left()) << log();
      // Whatever was left in sight is named in the log, and nothing else is.
      const auto [kept, named] = kept_and_named(root);
      EXPECT_EQ(kept, named) << log();
      if (user.user == User::nothing || user.user == User::moves_project) {
        // The collection is finished: the new footage folder and every new outside file.
        EXPECT_EQ(tree(footage), collected());
        EXPECT_EQ(
            tree(other),
            (Tree{{"x1.mov", "new x1.mov"}, {"x2.mov", "new x2.mov"}, {"x3.mov", "new x3.mov"}}));
        EXPECT_TRUE(kept.empty());
      }
    }
  }
  if (!remade_once) {
    GTEST_SKIP() << "the rows with the footage folder made again need root and a loop device "
                    "for a fresh ext4 image; the other rows passed";
  }
}

// A collection on a drive of its own, killed in its commit, then the drive mounted again on
// another loop device before the next start, as after a power loss and a reboot: the device
// number is new. Where the file system keeps what names an entry (ext4, xfs, btrfs) the start
// finishes the collection as if the drive had never gone; where nothing can (exFAT and NTFS
// through FUSE) it still leaves nothing hidden: each place holds its old or its new entry, the
// rest is in sight and named in the log, and the record goes.
TEST_F(CollectionRecoveryTest, ADriveMountedAgainAfterAKillIsSettledWithNothingHidden) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed";
  std::string skipped;
  for (const DriveKind kind :
       {DriveKind::ext4, DriveKind::xfs, DriveKind::btrfs, DriveKind::exfat, DriveKind::ntfs}) {
    SCOPED_TRACE(drive_name(kind));
    const auto drive = fresh_drive(kind, skipped);
    if (!drive) continue;
    const stdfs::path root = drive->path() / "project";
    make_places(root);
    // Without an exchange in one step (FUSE), the third call is the new file's rename into the
    // place that the old one has left: the kill leaves that place empty.
    const bool fuse = kind == DriveKind::exfat || kind == DriveKind::ntfs;
    kill_at_rename_of(root, root / "other" / "x2.mov", fuse ? 3 : 1);
    if (fuse) {
      ASSERT_FALSE(stdfs::exists(root / "other" / "x2.mov")) << "the kill left no place empty";
    }
    struct stat before {};
    ASSERT_EQ(::stat(root.c_str(), &before), 0);
    ASSERT_TRUE(drive->mount_again()) << "the drive could not be mounted again";
    struct stat after {};
    ASSERT_EQ(::stat(root.c_str(), &after), 0);
    ASSERT_NE(before.st_dev, after.st_dev) << "the drive came back under its old device number";

    start();
    EXPECT_EQ(log().find("not settled yet"), std::string::npos) << log();
    EXPECT_EQ(matching(root, ".jorv-"), std::vector<std::string>{}) << "hidden leftovers";
    EXPECT_FALSE(records_left()) << log();
    const auto [kept, named] = kept_and_named(root);
    EXPECT_EQ(kept, named) << log();
    const Tree footage = tree(root / "out" / "Footage");
    const Tree other = tree(root / "other");
    if (!fuse) {
      EXPECT_EQ(footage, collected());
      EXPECT_EQ(
          other,
          (Tree{{"x1.mov", "new x1.mov"}, {"x2.mov", "new x2.mov"}, {"x3.mov", "new x3.mov"}}));
      EXPECT_TRUE(kept.empty()) << log();
      continue;
    }
    EXPECT_TRUE(footage == collected() || footage == old_footage()) << log();
    // The place the kill left empty has the entry that the collection was finishing with.
    EXPECT_EQ(other.count("x2.mov") ? other.at("x2.mov") : "<gone>", "new x2.mov") << log();
    for (const char* name : {"x1.mov", "x2.mov", "x3.mov"}) {
      const std::string bytes = other.count(name) ? other.at(name) : "<gone>";
      EXPECT_TRUE(bytes == std::string("new ") + name || bytes == std::string("old ") + name)
          << name << ": " << bytes;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << "the other drives passed";
}

// The same on a drive whose entries nothing proves once mounted again, when the next thing the
// program does is a new collection of the same places: it settles the earlier one first, and
// neither leaves anything hidden.
TEST_F(CollectionRecoveryTest, ACollectionOverAStaleRecordOnADriveMountedAgainLeavesNothingHidden) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed";
  std::string why;
  const auto drive = DriveImage::make(DriveKind::exfat, root_ / "drive", why);
  if (!drive) GTEST_SKIP() << why;
  log_ = root_ / "log";
  const stdfs::path root = drive->path() / "project";
  make_places(root);
  kill_at_rename_of(root, root / "other" / "x2.mov", 3);
  ASSERT_TRUE(drive->mount_again()) << "the drive could not be mounted again";

  ASSERT_EQ(run_child("Child", {{kChildRoot, root.string()}}, log_), 0) << log();
  EXPECT_EQ(tree(root / "out" / "Footage"), collected());
  EXPECT_EQ(tree(root / "other").count("x2.mov") ? tree(root / "other").at("x2.mov") : "<gone>",
            "new x2.mov");
  EXPECT_EQ(matching(root, ".jorv-"), std::vector<std::string>{}) << "hidden leftovers";
  EXPECT_FALSE(records_left()) << log();
  const auto [kept, named] = kept_and_named(root);
  EXPECT_EQ(kept, named) << log();
}

// Killed before the footage folder's exchange, then the user moves a file with an old
// modification time into a sub-folder of the old footage folder, which is still in its place: the
// file is theirs and stays, on a drive whose driver gives the folder no new change time for it
// (exFAT through FUSE) as on ext4.
TEST_F(CollectionRecoveryTest, AFileMovedIntoTheOldFootageFolderAfterAKillStays) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed";
  std::string skipped;
  for (const DriveKind kind : {DriveKind::ext4, DriveKind::exfat}) {
    SCOPED_TRACE(drive_name(kind));
    const auto drive = fresh_drive(kind, skipped);
    if (!drive) continue;
    const stdfs::path root = drive->path() / "project";
    make_places(root);
    const stdfs::path footage = root / "out" / "Footage";
    kill_at_rename_of(root, footage);
    ASSERT_EQ(tree(footage), old_footage()) << "the kill came after the exchange";

    write(root / "mine.txt", "mine");
    const struct timespec long_ago[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "mine.txt").c_str(), long_ago, 0), 0);
    stdfs::rename(root / "mine.txt", footage / "keep" / "mine.txt");

    start();
    const Tree after = tree(root);
    EXPECT_EQ(
        after.count("out/Footage/keep/mine.txt") ? after.at("out/Footage/keep/mine.txt") : "<gone>",
        "mine")
        << log();
    EXPECT_EQ(matching(root, ".jorv-"), std::vector<std::string>{}) << "hidden leftovers";
    EXPECT_FALSE(records_left()) << log();
    const auto [kept, named] = kept_and_named(root);
    EXPECT_EQ(kept, named) << log();
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << "the other drives passed";
}

// Drives that keep no permission bits of their own refuse to set them (a FUSE FAT driver answers
// ENOSYS, the kernel's FAT EPERM, others EOPNOTSUPP): the collection's copies are whole without
// them, and it succeeds.
TEST_F(CollectionRecoveryTest, ACollectionOntoADriveWithoutPermissionBitsSucceeds) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed";
  for (const char* refusal : {"ENOSYS", "EPERM", "EOPNOTSUPP"}) {
    SCOPED_TRACE(refusal);
    const stdfs::path root = root_ / refusal;
    make_places(root);
    EXPECT_EQ(
        run_child("Child", {{kChildRoot, root.string()}}, root_ / "collect-log",
                  {"-e", "trace=fchmod", "-e", std::string("inject=fchmod:error=") + refusal}),
        0)
        << "the collection failed";
    EXPECT_EQ(tree(root / "out" / "Footage"), collected());
    EXPECT_EQ(tree(root / "other"),
              (Tree{{"x1.mov", "new x1.mov"}, {"x2.mov", "new x2.mov"}, {"x3.mov", "new x3.mov"}}));
    EXPECT_EQ(matching(root, ".jorv-"), std::vector<std::string>{});
    EXPECT_FALSE(records_left());
  }
}

// A start while the quitting program still holds a collection in its commit: the start leaves
// it to its holder, and settles it in the same session the moment the holder ends.
TEST_F(CollectionRecoveryTest, ARecordHeldAtTheStartIsSettledAsSoonAsItsHolderEnds) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed";
  const stdfs::path root = root_ / "places";
  make_places(root);
  log_ = root_ / "collect-log";
  // The collection sits in its commit for a while, holding its record, and is killed there.
  const std::string self = self_exe();
  const std::string x1 = (root / "other" / "x1.mov").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildRoot, root.c_str(), 1);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-P", x1.c_str(), "-e",
             "trace=renameat2", "-e", "inject=renameat2:delay_enter=5000000:when=1", self.c_str(),
             "--gtest_filter=CollectionRecovery.Child", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // It waits at its first outside exchange once the new footage folder has taken its place.
  const auto committing = [&] { return stdfs::exists(root / "out" / "Footage" / "b.mov"); };
  for (int i = 0; i < 1000 && !committing(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(committing()) << "the collection did not reach its commit";

  ::testing::internal::CaptureStderr();
  settle_unfinished_collections();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("still under way"), std::string::npos) << said;
  EXPECT_TRUE(records_left()) << "the held record was taken from its holder";

  // The quitting program is killed in its commit: its collection's process, strace's child.
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t collection = 0;
  ASSERT_TRUE(children >> collection);
  ASSERT_EQ(::kill(collection, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "the collection was not killed";
  for (int i = 0; i < 600 && records_left(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(records_left()) << "the record was not settled once its holder ended";
  EXPECT_EQ(tree(root / "out" / "Footage"), collected());
  EXPECT_EQ(tree(root / "other"),
            (Tree{{"x1.mov", "new x1.mov"}, {"x2.mov", "new x2.mov"}, {"x3.mov", "new x3.mov"}}));
  EXPECT_EQ(matching(root, ".jorv-"), std::vector<std::string>{});
}

// A collection of a place that an earlier, killed collection left unsettled settles that one
// first, then runs: its own set is what stays, and no record or working folder of either is left.
TEST_F(CollectionRecoveryTest, ACollectionOverAStaleRecordSettlesItFirst) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed";
  const stdfs::path root = root_ / "places";
  make_places(root);
  make_places(root, "again");
  log_ = root_ / "collect-log";
  ASSERT_EQ(run_child("Child", {{kChildRoot, root.string()}}, log_,
                      {"-P", (root / "other" / "x2.mov").string(), "-e", "trace=renameat2", "-e",
                       "inject=renameat2:signal=SIGKILL:when=1"}),
            -1);
  ASSERT_TRUE(records_left());

  EXPECT_TRUE(collect(root, "again").success);
  EXPECT_FALSE(records_left()) << "the earlier record was left";
  EXPECT_EQ(tree(root / "out" / "Footage"), collected("again"));
  EXPECT_EQ(
      tree(root / "other"),
      (Tree{{"x1.mov", "again x1.mov"}, {"x2.mov", "again x2.mov"}, {"x3.mov", "again x3.mov"}}));
  EXPECT_EQ(matching(root, ".jorv-"), std::vector<std::string>{});
  EXPECT_EQ(matching(root, " (kept "), std::vector<std::string>{});
}

// Records that name what no collection of the program makes, in the landed form and in this one:
// the start touches nothing they name, says so, and leaves them.
TEST_F(CollectionRecoveryTest, ARecordNamingAForeignOrARelativeFolderIsLeftAlone) {
  const stdfs::path victim = root_ / "victim";
  const std::string id = "00112233445566aa";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"earlier form, foreign", "jorv-collection 1\nphase staging\nfolder " + victim.string() +
                                    " " + (root_ / "x").string() + "\nend\n"},
      {"earlier form, relative", "jorv-collection 1\nphase staging\nfolder victim x\nend\n"},
      {"foreign", "jorv-collection 2\nphase staging\nsince 0 0\nfolder " + victim.string() + " " +
                      (root_ / "x").string() + " -\nend\n"},
      {"relative", "jorv-collection 2\nphase staging\nsince 0 0\nfolder victim/.jorv-collecting-" +
                       id + "-footage victim -\nend\n"},
      // The working folder's very name beside its target, but no stamp that proves its home.
      {"no stamp of its home", "jorv-collection 2\nphase staging\nsince 0 0\nfolder " +
                                   (victim / (".jorv-collecting-" + id + "-footage")).string() +
                                   " " + (victim / "Footage").string() + " -\nend\n"},
      {"no stamp of its home, this form",
       "jorv-collection 3\nboot x\nphase staging\nsince 0 0\n"
       "folder " +
           (victim / (".jorv-collecting-" + id + "-footage")).string() + " " +
           (victim / "Footage").string() + " -\nend\n"},
  };
  const stdfs::path here = stdfs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(records_);
    write(victim / "work.txt", "mine");
    write(victim / (".jorv-collecting-" + id + "-footage") / "deep.txt", "mine too");
    const Tree before = tree(victim);
    stdfs::create_directories(records_);
    write(records_ / (id + ".record"), c.text);
    // A relative path would resolve against the current folder: the user's.
    stdfs::current_path(root_);
    ::testing::internal::CaptureStderr();
    settle_unfinished_collections();
    const std::string said = ::testing::internal::GetCapturedStderr();
    stdfs::current_path(here);
    EXPECT_EQ(tree(victim), before);
    EXPECT_TRUE(stdfs::exists(records_ / (id + ".record")));
    EXPECT_NE(said.find("record not acted on"), std::string::npos) << said;
  }
}

// A record of the program's earlier form, which stamped nothing that proves its places: what its
// working folder holds is shown beside its place and named in the log, and the record goes.
TEST_F(CollectionRecoveryTest, AnEarlierFormsRecordIsShownNotWaitedOn) {
  const std::string id = "00112233445566bb";
  const stdfs::path out = root_ / "earlier" / "out";
  const stdfs::path staging = out / (".jorv-collecting-" + id + "-footage");
  write(staging / "clip.mov", "theirs or ours");
  write(out / "Footage" / "old.txt", "old");
  stdfs::create_directories(records_);
  write(records_ / (id + ".record"), "jorv-collection 1\nphase commit\nfolder " + staging.string() +
                                         " " + (out / "Footage").string() + "\nend\n");
  log_ = root_ / "log-earlier";
  start();
  EXPECT_EQ(tree(out), (Tree{{"Footage", ""},
                             {"Footage/old.txt", "old"},
                             {"Footage (kept 00112233)", ""},
                             {"Footage (kept 00112233)/clip.mov", "theirs or ours"}}))
      << log();
  EXPECT_FALSE(records_left()) << log();
  const auto [kept, named] = kept_and_named(out);
  EXPECT_EQ(kept, named) << log();
}

// Sets or clears the immutable flag of a file (root only).
bool set_immutable(const stdfs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// An old footage folder that cannot be removed whole (an immutable file in it, a file system
// mounted inside it) fails the collection before anything moves: the reply says so, the removal
// never enters the mounted file system, and nothing of the collection is left.
TEST_F(CollectionRecoveryTest, AFootageFolderThatCannotBeRemovedFailsTheCollectionUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable and to mount";
  for (const bool mount : {false, true}) {
    SCOPED_TRACE(mount ? "a mount inside" : "an immutable file");
    const stdfs::path root = root_ / (mount ? "mounted" : "immutable");
    make_places(root);
    const stdfs::path footage = root / "out" / "Footage";
    std::unique_ptr<test_support::TmpfsMount> disk;
    if (mount) {
      disk = test_support::mount_tmpfs(footage / "keep" / "disk", "1m");
      ASSERT_TRUE(disk) << "the tmpfs could not be mounted";
      write(disk->path() / "theirs.txt", "on another file system");
    } else {
      write(footage / "keep" / "locked.txt", "locked");
      ASSERT_TRUE(set_immutable(footage / "keep" / "locked.txt", true));
    }
    const Tree before = tree(root);
    EXPECT_FALSE(collect(root).success);
    EXPECT_EQ(tree(root), before) << "a place changed, or something of the collection was left";
    EXPECT_FALSE(records_left());
    if (!mount) set_immutable(footage / "keep" / "locked.txt", false);
  }
}

// What the start cannot remove of an old footage folder (a file made immutable, a file system
// mounted inside it after the kill) is shown beside the footage folder and named in the log; the
// removal never enters the mounted file system.
TEST_F(CollectionRecoveryTest, AtTheStartWhatCannotBeRemovedIsShownBesideItsPlace) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable and to mount";
  for (const bool mount : {false, true}) {
    SCOPED_TRACE(mount ? "a mount inside" : "an immutable file");
    const stdfs::path root = root_ / (mount ? "mounted" : "immutable");
    log_ = root_ / (mount ? "log-mounted" : "log-immutable");
    make_places(root);
    ASSERT_EQ(run_child("Child", {{kChildRoot, root.string()}}, log_,
                        {"-P", (root / "other" / "x1.mov").string(), "-e", "trace=renameat2", "-e",
                         "inject=renameat2:signal=SIGKILL:when=1"}),
              -1);
    const auto hidden = matching(root / "out", "-footage");
    ASSERT_EQ(hidden.size(), 1u);
    const stdfs::path old_keep = stdfs::path(hidden[0]) / "keep";
    std::unique_ptr<test_support::TmpfsMount> disk;
    if (mount) {
      disk = test_support::mount_tmpfs(old_keep / "disk", "1m");
      ASSERT_TRUE(disk) << "the tmpfs could not be mounted";
      write(disk->path() / "theirs.txt", "on another file system");
    } else {
      ASSERT_TRUE(set_immutable(old_keep / "old2.txt", true));
    }

    start();
    const stdfs::path shown =
        root / "out" /
        ("Footage (kept " + stdfs::path(hidden[0]).filename().string().substr(17, 8) + ")");
    const stdfs::path inside = shown / "keep" / (mount ? "disk/theirs.txt" : "old2.txt");
    EXPECT_TRUE(stdfs::exists(inside)) << log();
    if (mount) {
      EXPECT_EQ(tree(shown / "keep" / "disk"), (Tree{{"theirs.txt", "on another file system"}}));
      ::umount2((shown / "keep" / "disk").c_str(), MNT_DETACH);
      disk.reset();
    } else {
      set_immutable(inside, false);
    }
    EXPECT_NE(log().find("kept " + shown.string()), std::string::npos) << log();
    EXPECT_EQ(tree(root / "out" / "Footage"), collected());
    EXPECT_EQ(matching(root, ".jorv-"), std::vector<std::string>{});
    EXPECT_FALSE(records_left());
  }
}

}  // namespace
}  // namespace jorv::operations
