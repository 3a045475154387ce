// Unpacks a ZIP archive holding one large Deflate64 entry and reports the growth of this process's
// resident memory (peak during the unpack against the resident size before), then has Info-ZIP's
// unzip, when it is installed, unpack the same archive for reference (its peak resident size).
//
//   unpack_memory [MiB]      (default 1024; the goal is a growth under 64 MiB)
//
// The entry is incompressible, as a packed plug-in's binaries mostly are, so its compressed data
// is as large as the entry: a Deflate64 encoder writes such data as stored blocks, and so does
// this program. Needs about three times the size free below TMPDIR (or /tmp).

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
#include <string>
#include <vector>

#include "little_endian.h"
#include "proc_status.h"
#include "support/archive/zip.h"

namespace {

using jorv::bench::put16;
using jorv::bench::put32;
using jorv::bench::status_kib;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kBlock = 65535;  // the longest stored block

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

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/jorv-unpack-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = pattern;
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
