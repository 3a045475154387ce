#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include "common/temp_dir.h"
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

// Files of the kernel's own file systems report no size; their text is read all the same.
TEST_F(CopyTest, FileWithoutASizeIsReadToItsEnd) {
  const auto copied = copy_file_outcome("/proc/self/mounts", root_ / "mounts");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_GT(copied->bytes, 0u);
  EXPECT_EQ(stdfs::file_size(root_ / "mounts"), copied->bytes);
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
