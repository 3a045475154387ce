#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <vector>

#include "common/temp_dir.h"
#include "common/tmpfs.h"
#include "support/fs/fs.h"

namespace jorv::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class CopyTest : public jorv::test_support::TempDirTest {
 protected:
  CopyTest() : TempDirTest("fs-copy") {}

  static mode_t mode_of(const stdfs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(CopyTest, ReplacesALongerFileWithEveryByteAndTheSourceBits) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  ASSERT_TRUE(write_file(root_ / "from", content));
  ASSERT_EQ(::chmod((root_ / "from").c_str(), 0640), 0);
  ASSERT_TRUE(write_file(root_ / "to", std::string(5 * 1024 * 1024, 'z'), 0600));

  const auto copied = copy_file_outcome(root_ / "from", root_ / "to");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->bytes, content.size());
  EXPECT_FALSE(copied->same_file);
  EXPECT_EQ(read_bytes(root_ / "to").value(), content);
  EXPECT_EQ(mode_of(root_ / "to"), 0640u);
}

// Files of the kernel's own file systems report no size, and some of them read on for hundreds of
// GiB (/proc/self/pagemap): a copy takes what the size said when it began. A file-size limit
// stops a copy that would read on before it fills the disk.
TEST_F(CopyTest, AFileThatReportsNoSizeGivesAnEmptyCopy) {
  struct FileSizeLimit {
    rlimit saved{};
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit limited = saved;
      limited.rlim_cur = 16 * 1024 * 1024;
      ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, old_handler);
    }
  } limit;
  for (const char* source : {"/proc/self/pagemap", "/proc/self/mounts"}) {
    const auto copied = copy_file_outcome(source, root_ / "copy");
    ASSERT_TRUE(copied) << source << ": " << copied.error();
    EXPECT_EQ(copied->bytes, 0u) << source;
    EXPECT_EQ(stdfs::file_size(root_ / "copy"), 0u) << source;
  }
}

// Only the source's data is copied; its holes, a trailing one included, stay holes.
TEST_F(CopyTest, ASparseSourceGivesASparseCopy) {
  constexpr off_t kSize = 200 * 1024 * 1024;
  const auto from = root_ / "sparse";
  const std::string head(4096, 'h'), middle(4096, 'm');
  {
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), 4096);
    ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), kSize / 2), 4096);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  const auto copied = copy_file_outcome(from, root_ / "copy");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->bytes, static_cast<std::uint64_t>(kSize));

  struct stat st;
  ASSERT_EQ(::stat((root_ / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, 1024 * 1024) << "the copy filled its holes";
  std::ifstream a(from, std::ios::binary), b(root_ / "copy", std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  for (off_t at = 0; at < kSize; at += 1 << 20) {
    a.read(x.data(), x.size());
    b.read(y.data(), y.size());
    ASSERT_TRUE(a && b && x == y) << "differs in the MiB at " << at;
  }
}

// A link at the target is replaced by the copy; the file it named is not written. A name near the
// system's limit still leaves room for the temporary's.
TEST_F(CopyTest, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  ASSERT_TRUE(write_file(root_ / "f", "new"));
  ASSERT_TRUE(write_file(root_ / "victim", "precious"));
  stdfs::create_symlink(root_ / "victim", root_ / "link");
  ASSERT_TRUE(copy_file_outcome(root_ / "f", root_ / "link"));
  EXPECT_FALSE(stdfs::is_symlink(root_ / "link"));
  EXPECT_EQ(read_bytes(root_ / "link").value(), "new");
  EXPECT_EQ(read_bytes(root_ / "victim").value(), "precious");

  const auto long_name = root_ / std::string(250, 'n');
  ASSERT_TRUE(copy_file_outcome(root_ / "f", long_name));
  EXPECT_EQ(read_bytes(long_name).value(), "new");
}

// On a full disk the earlier copy stays whole and no partial file is left beside it.
TEST_F(CopyTest, AFullDiskKeepsTheEarlierCopyAndLeavesNoPartialFile) {
  const auto disk = test_support::mount_tmpfs(root_ / "disk", "1m");
  if (!disk) GTEST_SKIP() << "needs root to mount a small tmpfs";
  ASSERT_TRUE(write_file(root_ / "big", std::string(3 * 1024 * 1024, 'b')));
  ASSERT_TRUE(write_file(disk->path() / "font.otf", "earlier copy"));

  const auto copied = copy_file_outcome(root_ / "big", disk->path() / "font.otf");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "No space left on device (os error 28)");
  EXPECT_TRUE(read_bytes(disk->path() / "font.otf").value() == "earlier copy");
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(disk->path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"font.otf"});
}

// A copy asked to stop between its pieces gives up there, keeps what stood at the target and
// leaves no temporary: in the kernel's copy (one file system) and in the read/write loop (two).
int stop_asks = 0;
bool stop_at_third_ask() { return ++stop_asks >= 3; }

TEST_F(CopyTest, ACopyAskedToStopGivesUpBetweenPiecesAndLeavesNothing) {
  auto disk = jorv::test_support::mount_tmpfs(root_ / "disk", "200m");
  if (!disk) GTEST_SKIP() << "needs root for a tmpfs, where copies are not clones";
  std::string content(64u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
  ASSERT_TRUE(write_file(root_ / "from", content));
  ASSERT_TRUE(write_file(root_ / "disk" / "from", content));
  for (const stdfs::path& from : {root_ / "disk" / "from", root_ / "from"}) {
    SCOPED_TRACE(from);
    ASSERT_TRUE(write_file(root_ / "disk" / "to", "old"));
    stop_asks = 0;
    const auto copied =
        copy_file_outcome(from, root_ / "disk" / "to", Flush::each_file, stop_at_third_ask);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Operation canceled (os error 125)");
    EXPECT_EQ(stop_asks, 3);
    EXPECT_EQ(read_bytes(root_ / "disk" / "to").value(), "old");
    EXPECT_EQ(list_folder(root_ / "disk").value().size(), 2u);
  }
}

TEST_F(CopyTest, AFileCopiedOntoItselfIsLeftAsItIs) {
  ASSERT_TRUE(write_file(root_ / "f", "keep me"));
  stdfs::create_directories(root_ / "sub");
  stdfs::create_symlink("../f", root_ / "sub" / "link");
  ASSERT_EQ(::link((root_ / "f").c_str(), (root_ / "hard").c_str()), 0);
  const stdfs::path targets[] = {root_ / "f", root_ / "sub" / ".." / "f", root_ / "sub" / "link",
                                 root_ / "hard"};
  for (const auto& target : targets) {
    const auto copied = copy_file_outcome(root_ / "f", target);
    ASSERT_TRUE(copied) << target << ": " << copied.error();
    EXPECT_TRUE(copied->same_file) << target;
    EXPECT_EQ(copied->bytes, 7u);
    EXPECT_EQ(read_bytes(root_ / "f").value(), "keep me") << target;
  }
  EXPECT_TRUE(stdfs::is_symlink(root_ / "sub" / "link"));
}

// A FIFO or a device at either end fails at once instead of waiting for a writer or a reader, or
// reading for ever.
TEST_F(CopyTest, OnlyRegularFilesAreCopiedAndNothingWaits) {
  const auto fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(write_file(root_ / "f", "bytes"));
  const std::pair<stdfs::path, stdfs::path> cases[] = {
      {fifo, root_ / "out"}, {"/dev/zero", root_ / "out"}, {root_, root_ / "out"},
      {root_ / "f", fifo},   {root_ / "f", "/dev/null"},
  };
  for (const auto& [from, to] : cases) {
    auto copy = std::async(std::launch::async, [&] { return copy_file_outcome(from, to); });
    if (copy.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << from << " -> " << to << " waits";
      // Give a waiting open its other end, so that the test can end.
      ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    }
    EXPECT_FALSE(copy.get().has_value()) << from << " -> " << to;
  }
  EXPECT_FALSE(stdfs::exists(root_ / "out"));
}

// Where the file system shares blocks, the copy is a clone: no byte is read or written.
TEST_F(CopyTest, OnBtrfsTheCopySharesTheSourceBlocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a btrfs image";
  const auto image = root_ / "btrfs.img";
  const auto mnt = root_ / "mnt";
  stdfs::create_directories(mnt);
  const std::string make = "truncate -s 256M '" + image.string() + "' && mkfs.btrfs -q '" +
                           image.string() + "' >/dev/null 2>&1 && mount -o loop '" +
                           image.string() + "' '" + mnt.string() + "' 2>/dev/null";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no btrfs image could be made and mounted";
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  ASSERT_TRUE(write_file(mnt / "from", std::string(4 * 1024 * 1024, 'c')));
  const auto copied = copy_file_outcome(mnt / "from", mnt / "to");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->bytes, 4u * 1024 * 1024);
  EXPECT_EQ(read_bytes(mnt / "to").value(), std::string(4 * 1024 * 1024, 'c'));

  const int fd = ::open((mnt / "to").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The query and room for one extent after it, as the call wants them.
  alignas(fiemap) char storage[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
  auto* query = reinterpret_cast<fiemap*>(storage);
  query->fm_length = FIEMAP_MAX_OFFSET;
  query->fm_flags = FIEMAP_FLAG_SYNC;
  query->fm_extent_count = 1;
  ASSERT_EQ(::ioctl(fd, FS_IOC_FIEMAP, query), 0);
  ::close(fd);
  ASSERT_EQ(query->fm_mapped_extents, 1u);
  EXPECT_TRUE(query->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED);
}

}  // namespace
}  // namespace jorv::fs
