/*
 * Runs the file calls of jorv::fs against real files and checks what they leave on disk. Most
 * tests share a fixture that gives each one a fresh folder and a umask of 022, so exact permission
 * bits can be asserted. Failures are mostly compared by their whole text, which follows the Linux
 * error numbers and the C library's English wording. The removal tests set up neighbours that must
 * survive and check those afterwards.
 */
#include "support/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "support/fs/leftover_names.h"

namespace jorv::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/jorv-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The mask belongs to the whole process, so the old one is kept for TearDown. Under 022 a
    // requested 0777 becomes 0755.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    stdfs::remove_all(root_);
  }
  // lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
  // set-id and sticky bits with the permissions.
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  stdfs::path root_;
  mode_t old_umask_ = 0;
};

TEST(ErrorText, SystemDescriptionThenNumber) {
  EXPECT_EQ(error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(error_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(error_text(std::error_code(ENOTDIR, std::system_category())),
            "Not a directory (os error 20)");
}

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The refused sequences sit at the edges of the encoding: ED A0 80 would decode to U+D800, the
  // first surrogate, and F4 90 80 80 to U+110000, one past the last code point. C1 BF would give
  // U+007F, which fits in one byte. In the last case the bad byte has index 14, so a check that
  // takes ASCII eight bytes at a time meets it in its second block.
  const Case cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x80\x99 quote", true},
      {"\xF0\x9F\x98\x80", true},     // four-byte emoji
      {"\xF4\x8F\xBF\xBF", true},     // U+10FFFF
      {"\xC0\x80", false},            // overlong NUL
      {"\xC1\xBF", false},            // overlong two-byte
      {"\xE0\x80\x80", false},        // overlong three-byte
      {"\xF0\x80\x80\x80", false},    // overlong four-byte
      {"\xED\xA0\x80", false},        // surrogate
      {"\xF4\x90\x80\x80", false},    // above U+10FFFF
      {"\xF5\x80\x80\x80", false},    // invalid lead byte
      {"\x80", false},                // stray continuation
      {"abc\xE2\x80", false},         // truncated at the end
      {"\xC3\x28", false},            // bad continuation
      {"12345678901234\xFF", false},  // bad byte after an ASCII run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST_F(FsTest, ReadTextAndBytes) {
  ASSERT_TRUE(write_file(root_ / "good", "h\xC3\xA9llo"));
  ASSERT_TRUE(write_file(root_ / "bad", "h\xFFllo"));
  EXPECT_EQ(read_text(root_ / "good").value(), "h\xC3\xA9llo");
  // The same bytes are refused as text and come back unchanged from read_bytes: the encoding is
  // checked by read_text alone.
  EXPECT_EQ(read_text(root_ / "bad").error(), kInvalidUtf8);
  EXPECT_EQ(read_bytes(root_ / "bad").value(), "h\xFFllo");
  EXPECT_EQ(read_text(root_ / "missing").error(), "No such file or directory (os error 2)");
  // Linux lets a folder be opened for reading and fails the read itself, so an error after a
  // successful open has to be reported too.
  EXPECT_EQ(read_text(root_).error(), "Is a directory (os error 21)");

  // Larger than one read buffer.
  std::string big(200'000, 'x');
  ASSERT_TRUE(write_file(root_ / "big", big));
  EXPECT_EQ(read_text(root_ / "big").value(), big);
}

TEST_F(FsTest, WriteFileCreatesWithModeAndTruncates) {
  auto path = root_ / "file.json";
  ASSERT_TRUE(write_file(path, "a much longer first content"));
  EXPECT_EQ(mode_of(path), 0644u);  // 0666 less the 022 mask
  // Without truncation the 27 old bytes would show through as "shorth longer first content".
  ASSERT_TRUE(write_file(path, "short"));
  EXPECT_EQ(read_bytes(path).value(), "short");

  ASSERT_TRUE(write_file(root_ / "private", "x", 0600));
  EXPECT_EQ(mode_of(root_ / "private"), 0600u);

  EXPECT_EQ(write_file(root_ / "no" / "such" / "dir", "x").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(write_file(root_, "x").error(), "Is a directory (os error 21)");
}

TEST_F(FsTest, CreateDirAll) {
  auto deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(deep));
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_EQ(mode_of(deep), 0755u);
  EXPECT_EQ(mode_of(root_ / "a"), 0755u);
  EXPECT_TRUE(create_dir_all(deep)) << "an existing folder is no failure";
  EXPECT_TRUE(create_dir_all(root_ / "a" / "b" / "c" / "")) << "trailing separator";

  ASSERT_TRUE(write_file(root_ / "plain", ""));
  // A file as the last part gives EEXIST, one further up ENOTDIR; an existing path passes only
  // when it is a folder.
  EXPECT_EQ(create_dir_all(root_ / "plain").error(), "File exists (os error 17)");
  EXPECT_EQ(create_dir_all(root_ / "plain" / "below").error(), "Not a directory (os error 20)");
}

TEST_F(FsTest, CreateDirAllRacesAreNoFailure) {
  auto deep = root_ / "x" / "y" / "z" / "w";
  std::vector<std::thread> threads;
  // Each thread writes its own element. With vector<bool> neighbouring elements share a word, and
  // the unsynchronised writes would be a data race. The vector has its full size before the
  // threads start, so nothing moves under them.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { ok[i] = create_dir_all(deep).has_value(); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ok[i]) << "thread " << i;
  EXPECT_TRUE(stdfs::is_directory(deep));
}

TEST_F(FsTest, RemoveDirAllRemovesLinksWithoutFollowing) {
  auto outside = root_ / "outside";
  ASSERT_TRUE(create_dir_all(outside / "keep"));
  ASSERT_TRUE(write_file(outside / "keep" / "f", "precious"));

  auto tree = root_ / "tree";
  ASSERT_TRUE(create_dir_all(tree / "sub" / "deeper"));
  ASSERT_TRUE(write_file(tree / "sub" / "deeper" / "f", "x"));
  ASSERT_TRUE(write_file(tree / "top", "x"));
  stdfs::create_directory_symlink(outside, tree / "sub" / "dirlink");
  stdfs::create_symlink(outside / "keep" / "f", tree / "filelink");
  stdfs::create_symlink(root_ / "nowhere", tree / "dangling");

  ASSERT_TRUE(remove_dir_all(tree));
  // symlink_status does not follow links, so a link left behind is seen even when its target is
  // gone; a plain exists would miss that.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
  EXPECT_EQ(read_bytes(outside / "keep" / "f").value(), "precious");

  // The path itself being a link: the link goes, its target stays.
  stdfs::create_directory_symlink(outside, root_ / "top-link");
  ASSERT_TRUE(remove_dir_all(root_ / "top-link"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "top-link")));
  EXPECT_TRUE(stdfs::exists(outside / "keep" / "f"));

  EXPECT_EQ(remove_dir_all(root_ / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(remove_dir_all(outside / "keep" / "f").error(), "Not a directory (os error 20)");
}

// Holds the process's descriptor limit at `n` while it lives.
class DescriptorLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft one
  // again without privileges.
  explicit DescriptorLimit(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// A walk that kept one descriptor open per level would run out with EMFILE near level 30, far
// short of the 600.
TEST_F(FsTest, DeepTreesAreCopiedAndRemovedWithFewDescriptors) {
  // 600 levels, with files and several folders side by side on the way down.
  const auto src = root_ / "src";
  stdfs::path deepest = src;
  for (int level = 0; level < 600; ++level) {
    deepest /= "d";
    // True at levels 0, 100 and so on to 500. The path already ends in this level's "d", so its
    // parent is the folder that gets the extras: at level 0 that is src itself, with "side" and
    // "f0".
    if (level % 100 == 0) {
      ASSERT_TRUE(create_dir_all(deepest.parent_path() / "side" / "inner"));
      ASSERT_TRUE(write_file(deepest.parent_path() / "side" / "inner" / "f", "side"));
      ASSERT_TRUE(write_file(deepest.parent_path() / ("f" + std::to_string(level)), "x"));
    }
  }
  ASSERT_TRUE(create_dir_all(deepest));
  ASSERT_TRUE(write_file(deepest / "bottom.txt", "bottom"));

  // Set only once the tree stands, and in force to the end of the test, so it covers the copy,
  // both removals and the checks between them.
  const DescriptorLimit limit(32);
  ASSERT_TRUE(copy_tree(src, root_ / "dst"));
  const auto copied = root_ / "dst" / stdfs::relative(deepest, src);
  EXPECT_EQ(read_bytes(copied / "bottom.txt").value(), "bottom");
  EXPECT_EQ(read_bytes(root_ / "dst" / "side" / "inner" / "f").value(), "side");
  auto removed = remove_dir_all(src);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(stdfs::exists(src));
  ASSERT_TRUE(remove_dir_all(root_ / "dst"));
  // An empty root also shows that no temporary entry was left beside the folders.
  EXPECT_TRUE(stdfs::is_empty(root_));
}

// In a shared folder, only this user's working folders that nobody holds go: not one in use, not
// another account's, not a link of the same name (which is not followed), and no folder that is
// merely named alike or has another mode than a working folder's.
TEST_F(FsTest, OnlyUnheldPrivateFoldersOfOursAreRemoved) {
  // The open fd that comes with the folder marks it as in use. This one stays open throughout the
  // sweep, while the next folder's is given up before it.
  auto held = make_private_dir(root_, "jorv-work-");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(mode_of(held->path), 0700u);
  auto dead = make_private_dir(root_, "jorv-work-");
  ASSERT_TRUE(dead);
  ASSERT_TRUE(create_folder_at(dead->fd.get(), "inner", 0700));
  ASSERT_TRUE(write_file(dead->path / "inner" / "big", "download"));
  dead->fd.reset();  // as a killed process lets go
  // Names as this program makes them.
  auto made_name = [](const char* random) {
    // The check digits set a made name apart. "jorv-work-backup" has the right owner and mode 0700
    // and nobody holds it, so its name alone keeps it.
    return "jorv-work-" + detail::with_check_digits(random, "jorv-work-");
  };
  const auto victim = root_ / "victim";
  ASSERT_TRUE(create_dir_all(victim));
  ASSERT_TRUE(write_file(victim / "keep", "keep"));
  stdfs::create_symlink(victim, root_ / made_name("0000000a"));
  // A user's folders: one named alike, one under a made name but opened to others.
  for (const auto& [name, mode] :
       {std::pair{std::string("jorv-work-backup"), 0700}, std::pair{made_name("0000000b"), 0755}}) {
    ASSERT_TRUE(create_folder_at(AT_FDCWD, (root_ / name).string(), mode));
    // chmod is not subject to the umask, so the folder gets exactly this mode whatever the mask.
    ASSERT_EQ(::chmod((root_ / name).c_str(), mode), 0);
    ASSERT_TRUE(write_file(root_ / name / "notes.txt", "notes"));
  }
  // Giving a folder to another account takes privilege, so that case is set up and checked only as
  // root. The folder qualifies in all but its owner: a made name, mode 0700 and no holder.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_TRUE(create_folder_at(AT_FDCWD, (root_ / made_name("0000000c")).string(), 0700));
    ASSERT_EQ(::chown((root_ / made_name("0000000c")).c_str(), 65534, 65534), 0);
  }

  remove_unheld_private_dirs(root_, "jorv-work-");
  EXPECT_TRUE(stdfs::is_directory(held->path));
  EXPECT_FALSE(stdfs::exists(dead->path));
  EXPECT_TRUE(stdfs::is_symlink(root_ / made_name("0000000a")));
  EXPECT_EQ(read_bytes(victim / "keep").value(), "keep");
  EXPECT_EQ(read_bytes(root_ / "jorv-work-backup" / "notes.txt").value(), "notes");
  EXPECT_EQ(read_bytes(root_ / made_name("0000000b") / "notes.txt").value(), "notes");
  if (root) {
    EXPECT_TRUE(stdfs::is_directory(root_ / made_name("0000000c")));
  }

  // The sweep passes over a held folder, so its holder removes it with this call.
  remove_private_dir(*held);
  EXPECT_FALSE(stdfs::exists(held->path));
}

TEST_F(FsTest, RemoveFile) {
  ASSERT_TRUE(write_file(root_ / "f", "x"));
  stdfs::create_symlink(root_ / "f", root_ / "link");
  ASSERT_TRUE(remove_file(root_ / "link"));
  EXPECT_TRUE(stdfs::exists(root_ / "f"));
  ASSERT_TRUE(remove_file(root_ / "f"));
  EXPECT_EQ(remove_file(root_ / "f").error(), "No such file or directory (os error 2)");
}

TEST_F(FsTest, CopyFileKeepsPermissionBitsOverExistingFile) {
  auto from = root_ / "from";
  auto to = root_ / "to";
  std::string content(300'000, 'q');
  ASSERT_TRUE(write_file(from, content));
  ASSERT_EQ(::chmod(from.c_str(), 0750), 0);
  // The old target is 100,000 bytes longer and has mode 0600, so a tail of z's or the old mode
  // would show if either were kept.
  ASSERT_TRUE(write_file(to, std::string(400'000, 'z'), 0600));

  // The name is qualified because the path arguments also bring in std::filesystem::copy_file by
  // argument-dependent lookup, which could make a bare call ambiguous.
  auto copied = jorv::fs::copy_file(from, to);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, content.size());
  EXPECT_EQ(read_bytes(to).value(), content);
  EXPECT_EQ(mode_of(to), 0750u);

  ASSERT_TRUE(jorv::fs::copy_file(from, root_ / "new"));
  // The bits come from the source even for a new file; a plain write_file would give 0644 here.
  EXPECT_EQ(mode_of(root_ / "new"), 0750u);

  EXPECT_EQ(jorv::fs::copy_file(root_ / "missing", to).error(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(jorv::fs::copy_file(root_, to).has_value());
  EXPECT_EQ(jorv::fs::copy_file(from, root_ / "no" / "dir").error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace jorv::fs
