#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "common/temp_dir.h"
#include "support/fs/fs.h"
#include "support/fs/leftover_names.h"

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
  auto staged = make_staging_dir(root_ / "tool");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->path.parent_path(), root_);
  EXPECT_TRUE(staged->path.filename().string().starts_with(".jorv-staging-"));
  EXPECT_TRUE(staged->path.filename().string().ends_with("-tool"));
  EXPECT_TRUE(stdfs::is_empty(staged->path));
  spit(staged->path.filename().string() + "/new.txt", "new");

  // Nothing in place yet: a plain rename.
  auto first = swap_into_place(staged->path, root_ / "tool");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::nullopt);
  EXPECT_EQ(slurp(at("tool/new.txt")), "new");

  auto again = make_staging_dir(root_ / "tool");
  ASSERT_TRUE(again);
  spit(again->path.filename().string() + "/newer.txt", "newer");
  auto second = swap_into_place(again->path, root_ / "tool");
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(slurp(at("tool/newer.txt")), "newer");
  EXPECT_EQ(slurp((**second / "new.txt").string()), "new");

  // A link in the place is displaced itself; its target is not touched.
  spit("target/keep.txt", "keep");
  stdfs::remove_all(**second);
  stdfs::remove_all(root_ / "tool");
  stdfs::create_directory_symlink(root_ / "target", root_ / "tool");
  auto third_dir = make_staging_dir(root_ / "tool");
  ASSERT_TRUE(third_dir);
  auto third = swap_into_place(third_dir->path, root_ / "tool");
  ASSERT_TRUE(third && third->has_value());
  EXPECT_TRUE(stdfs::is_symlink(**third));
  EXPECT_FALSE(stdfs::is_symlink(root_ / "tool"));
  EXPECT_EQ(slurp(at("target/keep.txt")), "keep");

  EXPECT_EQ(swap_into_place(root_ / "missing", root_ / "tool").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(make_staging_dir(root_ / "no" / "parent" / "tool").error(),
            "No such file or directory (os error 2)");
}

// What a crash between the two renames of a swap leaves: its staging folder, which nobody holds,
// and the old copy set aside by the first. A staging folder in use, other places' leftovers, and
// look-alikes named in the same form by someone else (not made here, or not this user's) stay.
TEST_F(Staging, LeftoversOfACrashAreRemovedOrPutBack) {
  using detail::kAsideKind;
  using detail::kStagingKind;
  using detail::leftover_name;
  const std::string half = leftover_name(kStagingKind, "tool");
  // Set aside by the same swap as `half` holds: killed between its two renames.
  const std::string old = *detail::partner_name(half, kStagingKind, kAsideKind);
  const std::string toolbox = leftover_name(kStagingKind, "toolbox");
  const std::string tool2 = leftover_name(kAsideKind, "tool-2");
  spit(half + "/deep/a.txt", "half");
  spit(old + "/manifest.xml", "old copy");
  spit(toolbox + "/b.txt", "another tool's");
  spit(tool2 + "/c.txt", "another tool's");
  std::vector<std::string> kept = {toolbox, tool2};
  // Every file of what stays, with its contents.
  std::map<std::string, std::string> untouched = {{toolbox + "/b.txt", "another tool's"},
                                                  {tool2 + "/c.txt", "another tool's"}};
  // One check digit off a name made here.
  std::string off = old;
  off[25] = off[25] == '0' ? '1' : '0';
  for (const std::string& alike : {std::string(".jorv-staging-notrandomatall!!-tool"),
                                   std::string(".jorv-staging-0123456789abcdef-tool"),
                                   std::string(".jorv-old-0123456789abcdef-tool"), off}) {
    spit(alike + "/mine.txt", "a user's");
    untouched[alike + "/mine.txt"] = "a user's";
    kept.push_back(alike);
  }
  // A name made here, on another account's folder: not this user's to remove.
  if (::geteuid() == 0) {
    const std::string theirs = leftover_name(kStagingKind, "tool");
    spit(theirs + "/theirs.txt", "theirs");
    ASSERT_EQ(::chown(at(theirs).c_str(), 65534, 65534), 0);
    untouched[theirs + "/theirs.txt"] = "theirs";
    kept.push_back(theirs);
  }
  auto live = make_staging_dir(root_ / "tool");
  ASSERT_TRUE(live);
  const std::string live_name = live->path.filename();

  recover_leftovers(root_ / "tool");
  EXPECT_EQ(slurp(at("tool/manifest.xml")), "old copy");
  kept.push_back("tool");
  std::vector<std::string> with_live = kept;
  with_live.push_back(live_name);
  std::sort(with_live.begin(), with_live.end());
  EXPECT_EQ(names(), with_live);

  // With the place filled, a set-aside copy is a leftover too.
  spit(leftover_name(kAsideKind, "tool") + "/manifest.xml", "older copy");
  live->lock.reset();
  recover_leftovers(root_ / "tool");
  EXPECT_EQ(slurp(at("tool/manifest.xml")), "old copy");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(), kept);
  for (const auto& [file, contents] : untouched) EXPECT_EQ(slurp(at(file)), contents) << file;

  // A name too long to carry whole stands as a digest, and is found again by it.
  const std::string long_name(250, 'n');
  auto staged = make_staging_dir(root_ / long_name);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_LE(staged->path.filename().string().size(), 255u);
  staged->lock.reset();
  recover_leftovers(root_ / long_name);
  EXPECT_FALSE(stdfs::exists(staged->path));
}

// A set-aside copy goes back only while its staging partner stands unheld and the place is empty:
// once the new copy had moved in, the place is the user's, empty or not, and a partner still held
// is a swap under way. A link under a working name goes itself; what it points to stays.
TEST_F(Staging, ASetAsideCopyGoesBackOnlyAfterACrashBetweenTheTwoRenames) {
  struct Case {
    const char* name;
    bool partner_stands;
    bool partner_held;
    bool place_filled;
  };
  int round = 0;
  for (const Case& c : {Case{"partner gone, place emptied by the user", false, false, false},
                        Case{"partner stands, place filled by the user", true, false, true},
                        Case{"partner held by a swap under way", true, true, false}}) {
    SCOPED_TRACE(c.name);
    const stdfs::path folder = root_ / std::to_string(round++);
    stdfs::create_directories(folder);
    auto staging = make_staging_dir(folder / "tool");
    ASSERT_TRUE(staging) << staging.error();
    const std::string partner = staging->path.filename();
    const std::string aside =
        *detail::partner_name(partner, detail::kStagingKind, detail::kAsideKind);
    spit(folder.filename().string() + "/" + aside + "/manifest.xml", "old copy");
    if (!c.partner_held) staging->lock.reset();
    if (!c.partner_stands) stdfs::remove(staging->path);
    if (c.place_filled) spit(folder.filename().string() + "/tool/mine.txt", "the user's");

    recover_leftovers(folder / "tool");
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(folder)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected;
    if (c.partner_held) expected = {aside, partner};
    if (c.place_filled) expected = {"tool"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    if (c.place_filled) {
      EXPECT_EQ(slurp((folder / "tool" / "mine.txt").string()), "the user's");
    }
  }

  spit("checkout/work.txt", "work");
  stdfs::create_directory_symlink(root_ / "checkout",
                                  root_ / detail::leftover_name(detail::kStagingKind, "tool"));
  recover_leftovers(root_ / "tool");
  EXPECT_EQ(names(), (std::vector<std::string>{"0", "1", "2", "checkout"}));
  EXPECT_EQ(slurp(at("checkout/work.txt")), "work");
}

// A removal only tries the folder's lock, which anyone who may open the folder can hold: it goes
// on at once. Finishing killed removals takes only this program's names, and not one held.
TEST_F(Staging, RemovalsNeitherWaitOnALockNorTakeWhatIsNotTheirs) {
  spit("tool/a/b.txt", "b");
  // A lock through another open of the folder stands for one of another account.
  unique_fd other(::open(at("tool").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  std::promise<bool> removed;
  auto done = removed.get_future();
  std::thread remover(
      [&] { removed.set_value(remove_dir_through_aside(root_ / "tool").has_value()); });
  const bool in_time = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  other.reset();
  remover.join();
  EXPECT_TRUE(in_time) << "the removal waited on the lock";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(names(), std::vector<std::string>{});

  const std::string killed = detail::leftover_name(detail::kRemovingKind, "tool");
  const std::string held = detail::leftover_name(detail::kRemovingKind, "tool");
  spit(killed + "/x.txt", "x");
  spit(held + "/y.txt", "y");
  spit(".jorv-removing-0123456789abcdef-mynotes/notes.txt", "notes");
  spit(".jorv-removing-0123456789abcdef-file.txt", "file");
  unique_fd holder(::open(at(held).c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::vector<std::string> kept = {".jorv-removing-0123456789abcdef-file.txt",
                                   ".jorv-removing-0123456789abcdef-mynotes", held};
  std::sort(kept.begin(), kept.end());
  remove_abandoned_removals(root_);
  EXPECT_EQ(names(), kept);
  EXPECT_EQ(slurp(at(".jorv-removing-0123456789abcdef-mynotes/notes.txt")), "notes");
  holder.reset();
  remove_abandoned_removals(root_);
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(Staging, ACopyReplacesALinkAndKeepsItsTarget) {
  spit("new.aex", "new");
  ::chmod(at("new.aex").c_str(), 0750);
  spit("victim", "precious");
  stdfs::create_symlink(root_ / "victim", root_ / "tool.aex");
  ASSERT_TRUE(fs::copy_file(root_ / "new.aex", root_ / "tool.aex"));
  EXPECT_FALSE(stdfs::is_symlink(root_ / "tool.aex"));
  EXPECT_EQ(slurp(at("tool.aex")), "new");
  EXPECT_EQ(slurp(at("victim")), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(at("tool.aex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A failed copy leaves the old file and no temporary file behind.
  EXPECT_EQ(fs::copy_file(root_ / "missing", root_ / "tool.aex").error(),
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
