/*
 * Runs unpack_zip on real archives and checks what lands on disk or which error text comes back.
 * Each test gets a fresh temporary folder with a small source tree; archives come from zip, 7zz or
 * python3 run inside that tree, or from ZipBuilder where exact bytes matter, and some are then
 * altered at the offsets layout() finds. After unpacking, tree() or slurp() reads the result for
 * comparison with the source or a literal. Tests in which free space matters unpack in a child
 * process on a small tmpfs, which reports back as text.
 */
#include "support/archive/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dictionary_patch.h"
#include "support/fs/unique_fd.h"
#include "zip_builder.h"

namespace jorv::archive {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every regular file below `root` by relative path, with its contents; folders as "<dir>".
std::map<std::string, std::string> tree(const stdfs::path& root) {
  // Keys are sorted, so a listing made from them has a fixed order. An empty file maps to "" and a
  // folder to "<dir>", which keeps the two apart; modes are not recorded.
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const auto rel = stdfs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : slurp(e.path());
  }
  return out;
}

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  // Starts at the highest byte: the bytes 34 12 give 0x12, then 0x1234. The cast keeps bytes from
  // 0x80 up from being sign-extended, and at() throws if a field lies past the end.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// Where the fields of the only entry of a single-entry archive lie.
struct Layout {
  // `local` and `central` are the offsets of the two headers, `data` that of the first compressed
  // byte; `size` is the compressed size.
  std::size_t local, central, data, size;
  bool descriptor;  // sizes and CRC follow the data instead of standing in the local header
};
Layout layout(const std::string& zip) {
  // The end record closes the archive, so the search runs from the back; the same four bytes might
  // occur earlier in the data. The offsets read are used as they stand, so nothing may precede the
  // archive.
  const std::size_t end = zip.rfind("PK\x05\x06");
  const std::size_t central = le(zip, end + 16, 4);
  const std::size_t local = le(zip, central + 42, 4);
  // The local header is 30 bytes plus a name and an extra field: for a.txt without an extra field
  // the data starts at local + 35. The compressed size comes from the directory because, with bit
  // 3 of the flags set, the local header need not hold it.
  return {local, central, local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2),
          le(zip, central + 20, 4), (le(zip, local + 6, 2) & 8) != 0};
}

// Runs `body` in a child process with a mount namespace of its own, in which a tmpfs of `size`
// (as mount takes it: "16m") stands at `dir`; returns what `body` returned, or what went wrong.
std::string on_small_tmpfs(const stdfs::path& dir, const std::string& size,
                           const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Mounting happens in a child so that the test process keeps its own view of the file system;
  // the mount disappears with the child's namespace when it exits. A pipe carries the text back,
  // since variables changed in the child stay there.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    // The mounts are made private first, else the tmpfs could propagate to the parent's namespace
    // through shared mounts.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      report = std::string("tmpfs: ") + std::strerror(errno);
    } else {
      // `body` has to return its findings as text: an assertion failing in here would be recorded
      // in the child alone. Leaving through _exit afterwards skips the exit handlers and buffered
      // output inherited from the parent.
      report = body();
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  // Reading ends when no write end is open any more, which is why the parent has closed its own;
  // the child's closes on exit. Draining the pipe before waitpid also lets the child write more
  // than the pipe holds.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return report;
}

// `copies` raw Deflate streams of 1 MiB of zeros made into one: each piece ends in a full flush, so
// that the same bytes may follow themselves, and an empty final block ends the whole.
std::string deflated_zero_mebibytes(int copies) {
  const std::string zeros(1 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string piece(deflateBound(&z, zeros.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.data());
  z.avail_out = static_cast<uInt>(piece.size());
  // The full flush ends on a byte boundary and forgets earlier data, so a repeated piece does not
  // refer back to the one before it. The input is used up here, so the later Z_FINISH adds just
  // the empty final block.
  deflate(&z, Z_FULL_FLUSH);
  piece.resize(piece.size() - z.avail_out);
  std::string tail(64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(tail.data());
  z.avail_out = static_cast<uInt>(tail.size());
  deflate(&z, Z_FINISH);
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);
  std::string out;
  for (int i = 0; i < copies; ++i) out += piece;
  return out + tail;
}

// The CRC32 of `mebibytes` MiB of zeros.
std::uint32_t zero_crc(int mebibytes) {
  const std::string zeros(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (int i = 0; i < mebibytes; ++i) {
    // Feeding the running value back in gives the CRC of the whole length while holding just 1
    // MiB.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  }
  return static_cast<std::uint32_t>(crc);
}

// `copies` Zstandard frames of 1 MiB of zeros each, one after another.
std::string zstd_zero_mebibytes(int copies) {
  const std::string zeros(1 << 20, '\0');
  std::string frame(ZSTD_compressBound(zeros.size()), '\0');
  // A decoder reads concatenated frames as one stream, so one compressed frame can be repeated: 20
  // copies stand for 20 MiB.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 3));
  std::string out;
  for (int i = 0; i < copies; ++i) out += frame;
  return out;
}

// Gives each test its own root_ with a filled source tree src_ and an empty destination out_.
// Archives are placed in root_, beside src_, so packing src_ does not take them in.
class UnpackZip : public ::testing::Test {
 protected:
  // The umask is set because the mode checks expect 0644 and 0755, which are 0666 and 0777 less
  // 022.
  void SetUp() override {
    ::umask(022);
    char pattern[] = "/tmp/jorv-zip-XXXXXX";
    root_ = ::mkdtemp(pattern);
    src_ = root_ / "src";
    out_ = root_ / "out";
    stdfs::create_directories(out_);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    std::string random(100000, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i % 977) + "\n";
    // A random block repeated beyond 32 KiB and a long run: Deflate64's long distances and lengths.
    const std::string block = random.substr(0, 40000);
    spit(src_ / "a.txt", text);
    spit(src_ / "sub" / "r.bin", random);
    spit(src_ / "sub" / "far.bin", block + block + block + std::string(300000, 'z'));
    spit(src_ / "sub" / "deep" / "empty.txt", "");
    ::chmod((src_ / "a.txt").c_str(), 0700);
  }
  // remove_all deletes links themselves, not their targets, so links planted by a test do not lead
  // it out of root_.
  void TearDown() override { stdfs::remove_all(root_); }

  void sh(const std::string& command) {
    // Commands start in src_, so `../x.zip` lands in root_ and packed names are relative to src_.
    const std::string line = "cd '" + src_.string() + "' && " + command + " >/dev/null 2>&1";
    // A failed ASSERT returns from sh alone; the calling test goes on with its next line.
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }

  stdfs::path root_, src_, out_;
};

TEST_F(UnpackZip, EveryCompressionMethodUnpacksTheSameTree) {
  const std::vector<std::pair<std::string, std::string>> methods = {
      {"stored", "zip -q -r -0 ../stored.zip ."},
      {"deflate", "zip -q -r -9 ../deflate.zip ."},
      {"deflate64", "7zz a -tzip -mm=Deflate64 ../deflate64.zip ."},
      {"bzip2", "7zz a -tzip -mm=BZip2 ../bzip2.zip ."},
      {"lzma", "7zz a -tzip -mm=LZMA ../lzma.zip ."},
      {"ppmd", "7zz a -tzip -mm=PPMd ../ppmd.zip ."},
      {"xz", "7zz a -tzip -mm=XZ ../xz.zip ."},
  };
  const auto expected = tree(src_);
  // Each command must name its archive after the first column, because name + ".zip" is opened
  // below. Each result goes to a folder of its own, so files left by one method cannot hide a file
  // another one missed.
  for (const auto& [name, command] : methods) {
    sh(command);
    const auto dest = out_ / name;
    stdfs::create_directories(dest);
    auto done = unpack_zip(root_ / (name + ".zip"), dest);
    ASSERT_TRUE(done) << name << ": " << done.error();
    EXPECT_EQ(tree(dest), expected) << name;
  }
}

TEST_F(UnpackZip, ZstandardEntriesUnpack) {
  const std::string data = slurp(src_ / "a.txt");
  // There is no entry for `z` itself, so unpacking has to make that folder from the file's name.
  testing::ZipBuilder()
      .add("z/a.txt", data, testing::ZipBuilder::kZstd)
      .add("b.txt", "plain")
      .write(root_ / "z.zip");
  ASSERT_TRUE(unpack_zip(root_ / "z.zip", out_));
  EXPECT_EQ(slurp(out_ / "z" / "a.txt"), data);
  EXPECT_EQ(slurp(out_ / "b.txt"), "plain");
}

TEST_F(UnpackZip, ZstandardEntryOfWholeOutputBlocksUnpacks) {
  // The reader's own Zstandard path fails an entry whose size is a whole number of its 256 KiB
  // output blocks.
  std::mt19937 rng(7);
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    for (int n = 2 + static_cast<int>(rng() % 10); n > 0; --n)
      w += static_cast<char>('a' + rng() % 26);
    words.push_back(w);
  }
  std::string data;
  while (data.size() < 1024 * 1024) {
    for (int n = 4 + static_cast<int>(rng() % 13); n > 0; --n) {
      data += words[rng() % words.size()] + (n > 1 ? " " : "\n");
    }
  }
  // Cuts the text so that the size is exactly 1 MiB, four blocks of 256 KiB.
  data.resize(1024 * 1024);
  testing::ZipBuilder().add("big.txt", data, testing::ZipBuilder::kZstd).write(root_ / "big.zip");
  auto done = unpack_zip(root_ / "big.zip", out_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(slurp(out_ / "big.txt") == data);
}

TEST_F(UnpackZip, StoredModesAreNotAppliedAndLinksBecomeFiles) {
  // The stored folder mode 0500 has no write bit, yet the next entry goes into that folder, and
  // the file's stored 0400 differs from what the umask gives. Both must end up with the default
  // modes.
  testing::ZipBuilder()
      .add("secret.txt", "x", testing::ZipBuilder::kStored, 0100400)
      .add("locked/", "", testing::ZipBuilder::kStored, 040500)
      .link("locked/link", "../secret.txt")
      .write(root_ / "m.zip");
  ASSERT_TRUE(unpack_zip(root_ / "m.zip", out_));
  struct stat st {};
  // lstat does not follow links, so a link made here would show as one instead of as its target.
  ASSERT_EQ(::lstat((out_ / "secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat((out_ / "locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((out_ / "locked" / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(out_ / "locked" / "link"), "../secret.txt");
}

TEST_F(UnpackZip, LinkEntryMadeByZipToolBecomesFileWithItsText) {
  ::symlink("a.txt", (src_ / "link").c_str());
  sh("zip -q -y ../l.zip link");
  ASSERT_TRUE(unpack_zip(root_ / "l.zip", out_));
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(out_ / "link")));
  EXPECT_EQ(slurp(out_ / "link"), "a.txt");
}

// A decoder takes the dictionary or model its entry's header declares; past 256 MiB the entry is
// refused, the header's few bytes being no promise that the archive is worth that memory.
TEST_F(UnpackZip, EntriesAskingTheirDecoderForTooMuchMemoryAreRefused) {
  // This helper and the two after it return a function that patches the chosen value in once the
  // archive's layout is known.
  const auto lzma_dictionary = [](std::uint32_t size) {
    return
        [=](std::string& z, const Layout& l) { testing::declare_lzma_dictionary(z, l.data, size); };
  };
  // XZ codes sizes in steps: 30 means 2 << 26 bytes, 128 MiB, and 40, the highest, 4 GiB less one
  // byte.
  const auto xz_dictionary = [](unsigned code) {
    return
        [=](std::string& z, const Layout& l) { testing::declare_xz_dictionary(z, l.data, code); };
  };
  // PPMd data starts with 2 bytes: the order, the model size in MiB less one (bits 4 to 11) and
  // the restore method.
  const auto ppmd_model = [](unsigned mebibytes) {
    return [=](std::string& z, const Layout& l) {
      unsigned v = le(z, l.data, 2);
      // Clears bits 4 to 11 and keeps the order below them and the restore method above. For 256
      // MiB the field becomes 255 << 4 = 0xff0, all eight bits set, so no larger model can be
      // declared.
      v = (v & ~0xff0u) | ((mebibytes - 1) << 4);
      z[l.data] = static_cast<char>(v);
      z[l.data + 1] = static_cast<char>(v >> 8);
    };
  };
  struct Case {
    std::string name, command;
    std::function<void(std::string&, const Layout&)> patch;
    std::string error;  // expected start of the failure text; empty for success
  };
  // The cases sit on both sides of the limit. A dictionary of 257 MiB is reported as 257.1 MiB, so
  // the figure counts somewhat more than the dictionary, and 255 MiB leaves room for that.
  const std::vector<Case> cases = {
      {"LZMA, 4 GiB dictionary", "7zz a -tzip -mm=LZMA", lzma_dictionary(0xffffffff),
       "Damaged ZIP archive: a.txt asks for 4.0 GiB of memory to unpack its LZMA data (at most "
       "256 MiB)"},
      {"LZMA, dictionary of 257 MiB", "7zz a -tzip -mm=LZMA", lzma_dictionary(257u << 20),
       "Damaged ZIP archive: a.txt asks for 257.1 MiB of memory"},
      {"LZMA, dictionary of 255 MiB", "7zz a -tzip -mm=LZMA", lzma_dictionary(255u << 20), ""},
      {"XZ, 4 GiB dictionary", "7zz a -tzip -mm=XZ", xz_dictionary(40),
       "Damaged ZIP archive: a.txt asks for 4.0 GiB of memory to unpack its XZ data"},
      {"XZ, dictionary of 128 MiB", "7zz a -tzip -mm=XZ", xz_dictionary(30), ""},
      {"PPMd, the largest model its header can ask for (256 MiB)", "7zz a -tzip -mm=PPMd",
       ppmd_model(256), ""},
  };
  const std::string text = slurp(src_ / "a.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zip = root_ / "memory.zip";
    const auto dest = root_ / "memory";
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    // 7zz adds to an archive that already exists, so the previous case's file has to go first.
    stdfs::remove(zip);
    sh(c.command + " '" + zip.string() + "' a.txt");
    std::string bytes = slurp(zip);
    // The ZIP CRC covers the unpacked text and not the patched bytes, so an entry within the limit
    // must still unpack to the same text.
    c.patch(bytes, layout(bytes));
    spit(zip, bytes);
    const auto done = unpack_zip(zip, dest);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_TRUE(slurp(dest / "a.txt") == text);
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
    // Nothing of the entry's data is written, whatever is made for it.
    for (const auto& [name, data] : tree(dest)) EXPECT_EQ(data, "") << name;
  }
}

// An entry that declares 10 bytes and holds 1 GiB stops as soon as it passes its 10 bytes, on a
// small file system that writing it whole would fill.
TEST_F(UnpackZip, AnEntryStopsAsSoonAsItOutgrowsItsDeclaredSize) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  using B = testing::ZipBuilder;
  // Both bodies unpack to 1024 MiB, sixteen times the 64 MiB tmpfs. The declared CRC of 0 plays no
  // part, since the expected text is about the size.
  const std::vector<std::pair<std::string, B>> cases = {
      {"deflate", B().add_compressed("big.bin", B::kDeflate, deflated_zero_mebibytes(1024), 10, 0)},
      {"Zstandard", B().add_compressed("big.bin", B::kZstd, zstd_zero_mebibytes(1024), 10, 0)},
  };
  const auto dest = root_ / "small";
  stdfs::create_directories(dest);
  for (const auto& [name, builder] : cases) {
    SCOPED_TRACE(name);
    // Written in root_, outside the mount, so the archive takes no space on the tmpfs and the
    // child can still open it.
    builder.write(root_ / "big.zip");
    const auto report = on_small_tmpfs(dest, "64m", [&]() -> std::string {
      const auto done = unpack_zip(root_ / "big.zip", dest);
      struct stat st {};
      ::stat((dest / "big.bin").c_str(), &st);
      return (done ? "unpacked" : done.error()) + " | " + std::to_string(st.st_size) + " bytes";
    });
    EXPECT_EQ(report,
              "ZIP uncompressed data is wrong size (read more than 10, expected 10) | 0 bytes");
  }
}

TEST_F(UnpackZip, ArchivesLargerThanTheFreeSpaceAreRefusedBeforeAnythingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  using B = testing::ZipBuilder;
  const auto dest = root_ / "small";
  stdfs::create_directories(dest);
  struct Case {
    std::string name;
    int mebibytes;  // of the large entry
    std::string report;
  };
  // 20 MiB and 1 byte do not fit into 16 MiB; 12 MiB and 1 byte do. In the first case the list
  // after the bar is empty, though first.txt alone would have fitted.
  const std::vector<Case> cases = {
      {"larger than the free space", 20,
       "No space left on device: the ZIP archive's files need 20.0 MiB, 16 MiB is free | "},
      {"within the free space", 12, "unpacked | big.bin first.txt "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = zstd_zero_mebibytes(c.mebibytes);
    // Size and CRC are the true ones here, because the entry that fits has to unpack completely.
    B().add("first.txt", "1")
        .add_compressed("big.bin", B::kZstd, big, c.mebibytes << 20, zero_crc(c.mebibytes))
        .write(root_ / "large.zip");
    const auto report = on_small_tmpfs(dest, "16m", [&]() -> std::string {
      const auto done = unpack_zip(root_ / "large.zip", dest);
      std::string names;
      for (const auto& [name, data] : tree(dest)) names += name + " ";
      return (done ? "unpacked" : done.error()) + " | " + names;
    });
    EXPECT_EQ(report, c.report);
  }
}

TEST_F(UnpackZip, DescriptorsAreUsedNotTheirPaths) {
  // Once open, the folder and the archive are reached by descriptor alone: what stands at their
  // paths afterwards (a link to elsewhere, another archive) does not matter.
  testing::ZipBuilder().add("sub/f.txt", "held").write(root_ / "held.zip");
  fs::unique_fd zip(::open((root_ / "held.zip").c_str(), O_RDONLY | O_CLOEXEC));
  fs::unique_fd folder(::open(out_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(zip && folder);
  // A read position other than 0 shows that unpacking does not depend on it and, by the check at
  // the end, leaves it where it was.
  ASSERT_EQ(::lseek(zip.get(), 7, SEEK_SET), 7);
  const auto elsewhere = root_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  // The descriptor follows the folder to its new name, while the old path now leads to
  // `elsewhere`.
  stdfs::rename(out_, root_ / "moved");
  stdfs::create_symlink(elsewhere, out_);
  testing::ZipBuilder().add("other.txt", "x").write(root_ / "held.zip.new");
  // Renaming over the path puts a new file there and leaves the opened one intact; writing to
  // held.zip directly would have changed the very file the descriptor holds.
  stdfs::rename(root_ / "held.zip.new", root_ / "held.zip");

  auto done = unpack_zip(zip.get(), folder.get());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(tree(root_ / "moved"),
            (std::map<std::string, std::string>{{"sub", "<dir>"}, {"sub/f.txt", "held"}}));
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  EXPECT_EQ(::lseek(zip.get(), 0, SEEK_CUR), 7);
}

TEST_F(UnpackZip, EscapingNamesFailBeforeAnythingIsMadeForThem) {
  // `a/../../x` starts inside the folder and leaves it later, so checking just the first part of a
  // name would not do; its `a` must not be made either.
  for (const std::string bad : {"../x", "/x", "a/../../x", ".."}) {
    const auto dest = out_ / "d";
    stdfs::remove_all(root_ / "x");
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    testing::ZipBuilder()
        .add("first.txt", "1")
        .add(bad, "evil")
        .add("last.txt", "3")
        .write(root_ / "bad.zip");
    auto done = unpack_zip(root_ / "bad.zip", dest);
    ASSERT_FALSE(done) << bad;
    EXPECT_NE(done.error().find(bad), std::string::npos) << done.error();
    // Entries are handled in order: first.txt is already there when the bad name stops the work,
    // and last.txt is not reached.
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"first.txt", "1"}})) << bad;
    EXPECT_FALSE(stdfs::exists(root_ / "x"));
    EXPECT_FALSE(stdfs::exists("/x"));
  }
}

TEST_F(UnpackZip, EncryptedEntryFailsWithTheReadersText) {
  sh("zip -q -P secret ../enc.zip a.txt");
  auto done = unpack_zip(root_ / "enc.zip", out_);
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().empty());
  EXPECT_TRUE(stdfs::is_empty(out_));
}

TEST_F(UnpackZip, EmptyArchiveLeavesTheFolderEmpty) {
  // With no entries added the archive is the 22-byte end record alone, which is valid and unpacks
  // to nothing.
  testing::ZipBuilder().write(root_ / "empty.zip");
  ASSERT_TRUE(unpack_zip(root_ / "empty.zip", out_));
  EXPECT_TRUE(stdfs::is_empty(out_));
}

TEST_F(UnpackZip, UnreadableArchivesFail) {
  auto missing = unpack_zip(root_ / "missing.zip", out_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  spit(root_ / "junk.zip", "this is not a zip archive at all");
  EXPECT_FALSE(unpack_zip(root_ / "junk.zip", out_));
  // A damaged Deflate64 stream fails with a text instead of writing garbage silently.
  sh("7zz a -tzip -mm=Deflate64 ../d64.zip a.txt");
  std::string bytes = slurp(root_ / "d64.zip");
  // Byte 200 lies past the local header, so the damage falls on the compressed data; XOR with a
  // nonzero value is sure to change each byte.
  for (std::size_t i = 200; i < 400; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  spit(root_ / "d64.zip", bytes);
  EXPECT_FALSE(unpack_zip(root_ / "d64.zip", out_));
}

TEST_F(UnpackZip, PlantedLinksAreNotFollowed) {
  const auto outside = root_ / "outside";
  stdfs::create_directories(outside);
  spit(outside / "a.txt", "keep");
  sh("zip -q -r ../t.zip a.txt sub/r.bin");

  // A link in place of a file, of a folder, of the destination and of the archive itself.
  stdfs::create_symlink(outside / "a.txt", out_ / "a.txt");
  EXPECT_FALSE(unpack_zip(root_ / "t.zip", out_));
  EXPECT_EQ(slurp(outside / "a.txt"), "keep");

  // Removes the link, not its target, so that the next failure can come from the link at `sub`
  // alone.
  stdfs::remove(out_ / "a.txt");
  stdfs::create_symlink(outside, out_ / "sub");
  EXPECT_FALSE(unpack_zip(root_ / "t.zip", out_));
  EXPECT_FALSE(stdfs::exists(outside / "r.bin"));

  stdfs::create_symlink(outside, root_ / "linked-dest");
  EXPECT_FALSE(unpack_zip(root_ / "t.zip", root_ / "linked-dest"));
  stdfs::create_symlink(root_ / "t.zip", root_ / "linked.zip");
  EXPECT_FALSE(unpack_zip(root_ / "linked.zip", outside));
  // One look covers all four attempts, as a followed link would have led each of them to write
  // into `outside`.
  EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"a.txt", "keep"}}));
}

// Each archive either unpacks to exactly the expected tree or fails with the expected text. Names
// are taken as the directory gives them, byte for byte, whatever the process locale.
// Entries that share their compressed data let a few KiB unpack into any amount; the whole archive
// is refused before its first, sound entry is written.
TEST_F(UnpackZip, OverlappingEntriesAreRefusedWithNothingWritten) {
  using B = testing::ZipBuilder;
  const std::string big(1 << 20, 'z');
  // Index 1 is the entry added after first.txt. With order {2, 0, 1} the alias is listed before
  // the entry it borrows from, so the order of the directory must not matter. The nested header
  // starts 30 + 9 = 39 bytes after outer.bin's own, so looking for equal offsets is not enough:
  // the ranges have to be compared.
  const std::vector<std::pair<std::string, B>> cases = {
      {"deflate entries sharing one local header",
       B().add("first.txt", "1").add("one.bin", big, B::kDeflate).alias("two.bin", 1)},
      {"stored entries sharing one local header",
       B().add("first.txt", "1").add("one.bin", "x").alias("two.bin", 1).alias("three.bin", 1)},
      {"a directory entry listing its shared header first", B().add("first.txt", "1")
                                                                .add("one.bin", big, B::kDeflate)
                                                                .alias("two.bin", 1)
                                                                .directory_order({2, 0, 1})},
      {"an entry whose header and data lie inside another's data",
       B().add("first.txt", "1").add("outer.bin", "tail").nested("inner.bin", "inner", 1)},
  };
  for (const auto& [name, builder] : cases) {
    SCOPED_TRACE(name);
    const auto zip = root_ / "overlap.zip";
    const auto dest = root_ / "overlap";
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    builder.write(zip);
    const auto done = unpack_zip(zip, dest);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Damaged ZIP archive: entries overlap");
    EXPECT_TRUE(stdfs::is_empty(dest));
  }
}

TEST_F(UnpackZip, DamagedOddAndForeignArchivesUnpackExactlyOrFail) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> make;
    Tree tree;          // expected on success
    std::string error;  // expected start of the failure text; empty for success
  };
  // Under the C locale, converting names through the locale could fail on or alter the non-ASCII
  // ones below.
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  const std::string text = slurp(src_ / "a.txt");
  // A single-entry archive of a.txt made by a tool, then changed by `damage`.
  auto tool = [&](std::string command, std::function<void(std::string&, const Layout&)> damage) {
    return [=, this](const stdfs::path& zip) {
      stdfs::remove(root_ / "tool.zip");
      sh(command + " ../tool.zip a.txt");
      std::string bytes = slurp(root_ / "tool.zip");
      damage(bytes, layout(bytes));
      spit(zip, bytes);
    };
  };
  auto flip_data = [](std::string& z, const Layout& l) { z[l.data + l.size / 2] ^= 0x10; };
  auto alter_crc = [](std::string& z, const Layout& l) {
    // The CRC stands in both the directory and the local header, and both get the same change, so
    // the two still agree. With a descriptor the local field does not hold the real value and is
    // left alone.
    z[l.central + 16] ^= 1;
    if (!l.descriptor) z[l.local + 14] ^= 1;
  };
  auto alter_size = [](std::string& z, const Layout& l) {
    // XOR with 1 moves the uncompressed size by one: 200000 becomes 200001, 200001 becomes 200000.
    z[l.central + 24] ^= 1;
    if (!l.descriptor) z[l.local + 22] ^= 1;
  };
  auto python = [&](std::string body) {
    return [=, this](const stdfs::path& zip) {
      // `body` must end in a newline, as z.close() is appended directly. The script is put in
      // root_ so that it does not join the source tree.
      const std::string script =
          "import zipfile, warnings\nwarnings.simplefilter('ignore')\n"
          "z = zipfile.ZipFile('" +
          zip.string() + "', 'w')\n" + body + "z.close()\n";
      spit(root_ / "make.py", script);
      sh("python3 ../make.py");
    };
  };
  using B = testing::ZipBuilder;
  auto built = [](testing::ZipBuilder b) { return [=](const stdfs::path& zip) { b.write(zip); }; };
  auto built_damaged = [&](std::function<void(std::string&, const Layout&)> damage) {
    return [=](const stdfs::path& zip) {
      std::string bytes = B().add("a.txt", text, B::kZstd).bytes();
      damage(bytes, layout(bytes));
      spit(zip, bytes);
    };
  };
  // The same visible names in two encodings: the accented e as c3 a9, and as a plain e followed by
  // the combining accent cc 81. Comparing bytes shows up any normalization.
  const std::string cafe = "caf\xc3\xa9/na\xc3\xafve.txt";
  const std::string cafe_nfd = "cafe\xcc\x81/nai\xcc\x88ve.txt";
  // 38 bytes of script and 5000 of filler: with offsets left unadjusted, a header recorded at 0
  // lies at byte 5038.
  const std::string stub = "#!/bin/sh\necho self-extracting\nexit 0\n" + std::string(5000, '\x7f');
  // Taken before the makers run, since one of them adds a file to src_.
  const Tree whole = tree(src_);

  // Of two entries with one name the one listed last in the directory wins: order {1, 0} lists
  // old, then new, so new remains although its data comes first. The five-byte name with a NUL
  // after the two dots counts as `..` and is refused. Backslashes separate like slashes, so
  // d\f.txt makes a folder d, and ..\x is reported as ../x.
  const std::vector<Case> cases = {
      {"stored, one flipped data byte", tool("zip -q -0", flip_data), {}, "ZIP bad CRC"},
      {"deflate, one flipped data byte", tool("zip -q -9", flip_data), {}, "ZIP bad CRC"},
      {"stored, CRC field altered", tool("zip -q -0", alter_crc), {}, "ZIP bad CRC"},
      {"deflate, CRC field altered", tool("zip -q -9", alter_crc), {}, "ZIP bad CRC"},
      {"Deflate64, CRC field altered",
       tool("7zz a -tzip -mm=Deflate64", alter_crc),
       {},
       "ZIP bad CRC"},
      {"bzip2, CRC field altered", tool("7zz a -tzip -mm=BZip2", alter_crc), {}, "ZIP bad CRC"},
      {"LZMA, CRC field altered", tool("7zz a -tzip -mm=LZMA", alter_crc), {}, "ZIP bad CRC"},
      {"PPMd, CRC field altered", tool("7zz a -tzip -mm=PPMd", alter_crc), {}, "ZIP bad CRC"},
      {"xz, CRC field altered", tool("7zz a -tzip -mm=XZ", alter_crc), {}, "ZIP bad CRC"},
      {"Zstandard, CRC field altered", built_damaged(alter_crc), {}, "ZIP bad CRC"},
      {"Zstandard, size field altered", built_damaged(alter_size), {}, "ZIP uncompressed data"},
      {"stored, size field altered", tool("zip -q -0", alter_size), {}, "ZIP uncompressed data"},
      {"deflate, size field altered", tool("zip -q -9", alter_size), {}, "ZIP uncompressed data"},
      {"duplicate names, the directory's last one counts",
       python("z.writestr('a.txt', 'old')\nz.writestr('a.txt', 'new')\n"),
       {{"a.txt", "new"}},
       ""},
      {"duplicate names, directory in another order than the data",
       built(B().add("a.txt", "new").add("a.txt", "old").directory_order({1, 0})),
       {{"a.txt", "new"}},
       ""},
      {"archive behind a self-extracting stub",
       [&](const stdfs::path& zip) {
         // The recorded offsets still count from the start of the zip part, so the reader has to
         // find out for itself how long the stub is.
         sh("zip -q -r ../plain.zip a.txt sub");
         spit(zip, stub + slurp(root_ / "plain.zip"));
         stdfs::remove(root_ / "plain.zip");
       },
       whole, ""},
      {"archive behind a stub, offsets adjusted",
       [&](const stdfs::path& zip) {
         sh("zip -q -r ../plain.zip a.txt sub");
         spit(zip, stub + slurp(root_ / "plain.zip"));
         stdfs::remove(root_ / "plain.zip");
         // -A rewrites the stored offsets to count from the start of the file, so this time the
         // reader must add nothing.
         sh("zip -q -A '" + zip.string() + "'");
       },
       whole, ""},
      {"Deflate64 archive behind a stub",
       [&](const stdfs::path& zip) {
         sh("7zz a -tzip -mm=Deflate64 ../plain.zip a.txt sub");
         spit(zip, stub + slurp(root_ / "plain.zip"));
         stdfs::remove(root_ / "plain.zip");
       },
       whole, ""},
      {"Zstandard entries behind a stub",
       built(B().prefix(stub).add("z/a.txt", text, B::kZstd).add("b.txt", "plain")),
       {{"z", "<dir>"}, {"z/a.txt", text}, {"b.txt", "plain"}},
       ""},
      {"a name is cut at a NUL, as C strings are",
       built(B().add(std::string("..\0/x", 5), "evil")),
       {},
       "Archive entry leads out of its folder: .."},
      {"folder marked by its attributes only",
       built(B().add("d", "", B::kStored, 040755).add("d/f", "1")),
       {{"d", "<dir>"}, {"d/f", "1"}},
       ""},
      {"Windows separators",
       built(B().add("d\\f.txt", "x")),
       {{"d", "<dir>"}, {"d/f.txt", "x"}},
       ""},
      {"Windows separators leading out",
       built(B().add("..\\x", "evil")),
       {},
       "Archive entry leads out of its folder: ../x"},
      {"ZIP64 records",
       [&](const stdfs::path& zip) { sh("zip -q -r -fz '" + zip.string() + "' a.txt sub"); }, whole,
       ""},
      {"UTF-8 names written by Python",
       python("z.writestr('caf\u00e9/na\u00efve.txt', 'x')\n"),
       {{"caf\xc3\xa9", "<dir>"}, {cafe, "x"}},
       ""},
      {"UTF-8 names written by 7zz",
       [&](const stdfs::path& zip) {
         spit(src_ / cafe, "x");
         // The locale is set for 7zz alone, so that it takes the name's bytes as UTF-8; this
         // process stays in C.
         sh("LC_ALL=C.UTF-8 7zz a -tzip '" + zip.string() + "' caf\xc3\xa9");
       },
       {{"caf\xc3\xa9", "<dir>"}, {cafe, "x"}},
       ""},
      {"NFD names stay NFD",
       python("z.writestr('cafe\u0301/nai\u0308ve.txt', 'x')\n"),
       {{"cafe\xcc\x81", "<dir>"}, {cafe_nfd, "x"}},
       ""},
      {"truncated archive",
       [&](const stdfs::path& zip) {
         sh("zip -q -r ../whole.zip a.txt sub");
         const std::string whole = slurp(root_ / "whole.zip");
         // The directory and the end record stand at the tail, so the first half of the file has
         // neither.
         spit(zip, whole.substr(0, whole.size() / 2));
       },
       {},
       "Unrecognized archive format"},
      {"HTML page",
       [](const stdfs::path& zip) {
         spit(zip, "<!DOCTYPE html>\n<html><body>Bad gateway</body></html>\n");
       },
       {},
       "Unrecognized archive format"},
      {"empty body",
       [](const stdfs::path& zip) { spit(zip, ""); },
       {},
       "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zip = root_ / "case.zip";
    const auto dest = root_ / "case";
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    stdfs::remove(zip);
    c.make(zip);
    const auto done = unpack_zip(zip, dest);
    if (c.error.empty()) {
      // EXPECT rather than ASSERT, so that one failing case does not end the loop.
      EXPECT_TRUE(done) << done.error();
      const auto got = tree(dest);
      std::string names;
      // Names and sizes are enough to see what differs; the contents can run to hundreds of
      // kilobytes.
      for (const auto& [name, data] : got)
        names += name + " (" + std::to_string(data.size()) + ") ";
      EXPECT_TRUE(got == c.tree) << "unpacked: " << names;
    } else if (done) {
      ADD_FAILURE() << "unpacked, expected: " << c.error;
    } else {
      EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
      EXPECT_FALSE(done.error().ends_with('\n')) << done.error();
    }
  }
}

}  // namespace
}  // namespace jorv::archive
