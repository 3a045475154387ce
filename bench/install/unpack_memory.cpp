// Unpacks ZIP archives holding one large entry and reports the growth of this process's resident
// memory (peak during the unpack against the resident size before), beside a reference tool's
// peak resident size for the same archive.
//
//   unpack_memory [MiB]        (default 1024) a Deflate64 entry; the goal is a growth under 64 MiB
//   unpack_memory lzma [MiB]   (default 1024) LZMA and XZ entries whose headers declare large
//                              dictionaries: 4 GiB ones are refused, the largest accepted ones
//                              unpack; then a PPMd entry of the largest model (256 MiB). The goal
//                              is a growth under 300 MiB. Needs 7zz; the reference is bsdtar,
//                              which takes whatever dictionary is declared. Takes minutes.
//
// The Deflate64 entry is incompressible, as a packed plug-in's binaries mostly are, so its
// compressed data is as large as the entry: a Deflate64 encoder writes such data as stored blocks,
// and so does this program. Needs about three times the size free below TMPDIR (or /tmp). The
// LZMA and XZ entries repeat one 64 KiB random block: a few hundred KB of download, as in a
// hostile archive, whose dictionary the decoder fills whole.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dictionary_patch.h"
#include "little_endian.h"
#include "proc_status.h"
#include "support/archive/zip.h"

namespace {

using jorv::bench::put16;
using jorv::bench::put32;
using jorv::bench::status_kib;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kBlock = 65535;  // the longest stored block
constexpr std::uint64_t kPpmdText = 96 * kMiB;

// Writes an archive of one Deflate64 entry "big.bin" of `size` pseudo-random bytes.
bool write_archive(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string name = "big.bin";
  const std::uint64_t blocks = (size + kBlock - 1) / kBlock;
  const std::uint64_t compressed = size + 5 * blocks;
  if (compressed >= 0xffffffffULL) return false;
  std::string header;
  put32(header, 0x04034b50);
  put16(header, 21);
  put16(header, 0);
  put16(header, 9);  // Deflate64
  put32(header, 0);
  const auto crc_at = header.size();
  put32(header, 0);  // CRC, filled in below
  put32(header, static_cast<std::uint32_t>(compressed));
  put32(header, static_cast<std::uint32_t>(size));
  put16(header, static_cast<std::uint32_t>(name.size()));
  put16(header, 0);
  header += name;
  out << header;

  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::vector<char> block(kBlock);
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    for (std::size_t i = 0; i < n; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(block.data() + i, &state, std::min<std::size_t>(8, n - i));
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
    left -= n;
    std::string head;
    head.push_back(left == 0 ? 1 : 0);  // final bit, stored block type, aligned
    put16(head, static_cast<std::uint32_t>(n));
    put16(head, static_cast<std::uint32_t>(~n & 0xffff));
    out << head;
    out.write(block.data(), static_cast<std::streamsize>(n));
  }

  std::string directory;
  put32(directory, 0x02014b50);
  put16(directory, (3 << 8) | 21);
  put16(directory, 21);
  put16(directory, 0);
  put16(directory, 9);
  put32(directory, 0);
  put32(directory, static_cast<std::uint32_t>(crc));
  put32(directory, static_cast<std::uint32_t>(compressed));
  put32(directory, static_cast<std::uint32_t>(size));
  put16(directory, static_cast<std::uint32_t>(name.size()));
  put16(directory, 0);
  put16(directory, 0);
  put16(directory, 0);
  put16(directory, 0);
  put32(directory, 0100644u << 16);
  put32(directory, 0);
  directory += name;
  const std::uint64_t directory_at = header.size() + compressed;
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, 1);
  put16(end, 1);
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(directory_at));
  put16(end, 0);
  out << directory << end;
  out.seekp(static_cast<std::streamoff>(crc_at));
  std::string crc_bytes;
  put32(crc_bytes, static_cast<std::uint32_t>(crc));
  out << crc_bytes;
  return static_cast<bool>(out);
}

// Info-ZIP's unzip on the archive: its peak resident size in MiB and its time, or false when it
// cannot be run.
bool run_unzip(const std::filesystem::path& zip, const std::filesystem::path& dest, double* mib,
               double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::execlp("unzip", "unzip", "-qo", zip.c_str(), "-d", dest.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return false;
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return true;
}

std::filesystem::path make_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/jorv-unpack-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Runs `argv` in `dir`, its output thrown away; its peak resident size in MiB, or a negative
// number when it could not be run. `ok` tells whether it exited with 0.
double run_peak_mib(const std::filesystem::path& dir, std::vector<std::string> argv, bool* ok) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 127) {
    return -1;
  }
  *ok = WEXITSTATUS(status) == 0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Unpacks `zip` into a new folder below `root` and measures this process's resident growth.
struct Measured {
  std::expected<void, std::string> done;
  double seconds = 0;
  double growth_mib = 0;
};
Measured measure_unpack(const std::filesystem::path& zip, const std::filesystem::path& dest) {
  std::filesystem::create_directories(dest);
  // Writing 5 resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  Measured m{jorv::archive::unpack_zip(zip, dest)};
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.growth_mib = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  std::filesystem::remove_all(dest);
  return m;
}

// Where the data of the first entry of `zip` starts (its local header comes first).
std::size_t first_data(const std::string& zip) {
  auto le16 = [&](std::size_t at) {
    return static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  return 30 + le16(26) + le16(28);
}

void declare_lzma_dictionary(std::string& z, std::uint32_t size) {
  jorv::testing::declare_lzma_dictionary(z, first_data(z), size);
}

void declare_xz_dictionary(std::string& z, unsigned code) {
  jorv::testing::declare_xz_dictionary(z, first_data(z), code);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int run_lzma(std::uint64_t mib) {
  const auto root = make_root();
  if (root.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  {
    std::mt19937 rng(1);
    std::string block(64 * 1024, '\0');
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream out(root / "big.bin", std::ios::binary);
    for (std::uint64_t i = 0; i < mib * 16; ++i) out << block;
  }
  // Runs 7zz in `root`; false if it could not be run or failed.
  const auto seven_zip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"7zz", "a", "-tzip"});
    bool ok = false;
    return run_peak_mib(root, std::move(args), &ok) >= 0 && ok;
  };
  if (!seven_zip({"-mm=LZMA", "-mx=1", "lzma.zip", "big.bin"}) ||
      !seven_zip({"-mm=XZ", "-mx=1", "-mmt=1", "xz.zip", "big.bin"})) {
    std::fprintf(stderr, "7zz could not make the archives\n");
    std::filesystem::remove_all(root);
    return 1;
  }
  std::filesystem::remove(root / "big.bin");
  const std::string lzma = slurp(root / "lzma.zip");
  const std::string xz = slurp(root / "xz.zip");
  // PPMd's model cannot be declared larger than the encoder's (the decoder must rebuild the same
  // model), so the largest one its header can declare, 256 MiB, is made for real, and filled:
  // text of random words, in the contexts of which an order-16 model grows without end.
  {
    std::mt19937 rng(3);
    std::vector<std::string> words(200000);
    for (auto& w : words) {
      for (auto n = 2 + rng() % 11; n > 0; --n) w += static_cast<char>('a' + rng() % 26);
    }
    std::ofstream out(root / "text.txt", std::ios::binary);
    std::string line;
    for (std::uint64_t written = 0; written < kPpmdText; written += line.size()) {
      line.clear();
      for (int i = 0; i < 12; ++i) line += words[rng() % words.size()] + (i < 11 ? " " : "\n");
      out << line;
    }
  }
  if (!seven_zip({"-mm=PPMd", "-mmem=256m", "-mo=16", "ppmd.zip", "text.txt"})) {
    std::fprintf(stderr, "7zz could not make the PPMd archive\n");
    std::filesystem::remove_all(root);
    return 1;
  }
  std::filesystem::remove(root / "text.txt");
  const std::string ppmd = slurp(root / "ppmd.zip");
  const std::string size = std::to_string(mib) + " MiB entry";

  struct Case {
    std::string name;
    std::string base;
    std::function<void(std::string&)> declare;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"LZMA, 4 GiB dictionary declared", lzma,
       [](std::string& z) { declare_lzma_dictionary(z, 0xffffffffu); }, true},
      {"LZMA, 255 MiB dictionary declared", lzma,
       [](std::string& z) { declare_lzma_dictionary(z, 255u << 20); }, false},
      {"XZ, 4 GiB dictionary declared", xz, [](std::string& z) { declare_xz_dictionary(z, 40); },
       true},
      {"XZ, 192 MiB dictionary declared", xz, [](std::string& z) { declare_xz_dictionary(z, 31); },
       false},
      {"PPMd, 256 MiB model", ppmd, [](std::string&) {}, false},
  };
  int status = 0;
  for (const auto& c : cases) {
    std::string bytes = c.base;
    c.declare(bytes);
    const auto zip = root / "case.zip";
    std::ofstream(zip, std::ios::binary) << bytes;
    const auto m = measure_unpack(zip, root / "ours");
    const bool as_expected = c.refused ? !m.done : static_cast<bool>(m.done);
    const bool fits = m.growth_mib < 300;
    if (!as_expected || !fits) status = 2;
    std::printf(
        "%s, %s, %zu KB archive\t%s\t%.2f s\tresident memory +%.1f MiB"
        "\tgoal < +300 MiB\t%s\n",
        c.name.c_str(), c.base == ppmd ? "96 MiB of text" : size.c_str(), bytes.size() / 1000,
        m.done ? "unpacked" : ("refused: " + m.done.error()).c_str(), m.seconds, m.growth_mib,
        fits && as_expected ? "yes" : "NO");
    std::filesystem::create_directories(root / "peer");
    bool peer_ok = false;
    const double peer = run_peak_mib(root / "peer", {"bsdtar", "-xf", zip.string()}, &peer_ok);
    std::filesystem::remove_all(root / "peer");
    if (peer < 0) {
      std::printf("reference: bsdtar could not be run\n");
    } else {
      std::printf("reference: bsdtar\t%s\tpeak resident memory %.1f MiB\n",
                  peer_ok ? "unpacked" : "failed", peer);
    }
  }
  std::filesystem::remove_all(root);
  return status;
}

int run_deflate64(std::uint64_t mib) {
  const auto root = make_root();
  if (root.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  const auto zip = root / "big.zip";
  if (!write_archive(zip, mib * kMiB)) {
    std::fprintf(stderr, "could not write the archive\n");
    std::filesystem::remove_all(root);
    return 1;
  }
  std::filesystem::create_directories(root / "ours");

  // Writing 5 resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  const auto done = jorv::archive::unpack_zip(zip, root / "ours");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double growth = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  std::filesystem::remove_all(root / "ours");
  if (!done) {
    std::fprintf(stderr, "unpack failed: %s\n", done.error().c_str());
    std::filesystem::remove_all(root);
    return 1;
  }
  std::printf(
      "Deflate64 unpack of a %llu MiB entry\t%.2f s\t%.0f MB/s\tresident memory +%.1f MiB"
      "\tgoal < +64 MiB\t%s\n",
      static_cast<unsigned long long>(mib), seconds,
      static_cast<double>(mib * kMiB) / 1e6 / seconds, growth, growth < 64 ? "yes" : "NO");

  double unzip_mib = 0, unzip_seconds = 0;
  if (run_unzip(zip, root / "unzip", &unzip_mib, &unzip_seconds)) {
    std::printf("reference: unzip\t%.2f s\t%.0f MB/s\tpeak resident memory %.1f MiB\n",
                unzip_seconds, static_cast<double>(mib * kMiB) / 1e6 / unzip_seconds, unzip_mib);
  } else {
    std::printf("reference: unzip could not be run\n");
  }
  std::filesystem::remove_all(root);
  return growth < 64 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "lzma") {
    return run_lzma(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024);
  }
  return run_deflate64(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024);
}
