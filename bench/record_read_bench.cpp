// Reading a footage collection's record at the program's start: a record of many exchanges (a
// collection of a long image sequence) read line by line from its file, beside the whole text read
// into memory and decoded from there, in the same run. Prints the seconds and the growth of the
// peak resident size of each.
//
//   record_read_bench [MOVES] [FOLDER]
// MOVES (default 700,000, about 177 MB of record); FOLDER (default the system's temporary folder)
// holds the record while the benchmark runs.
// bench-libs: jorv_operations

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "operations/collection/record.h"
#include "proc_status.h"
#include "support/fs/fs.h"

namespace {

using namespace jorv;
using Clock = std::chrono::steady_clock;

operations::CollectionRecord make_record(std::size_t moves) {
  operations::CollectionRecord record;
  record.boot = "0b5e6f1c-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
  record.phase = operations::Phase::commit;
  fs::EntryStamp stamp;
  stamp.dev = 66306;
  stamp.ino = 1234567;
  stamp.birth = fs::Timestamp{1797584452, 123456789};
  stamp.handle = "1:87d61200a1b2c3d4";
  stamp.type = 0100000;
  stamp.size = 12345678;
  stamp.mtime = stamp.ctime = fs::Timestamp{1797584452, 987654321};
  stamp.mount = 2147483695;
  stamp.mount_unique = true;
  stamp.fs_kind = 0xef53;
  record.folders.push_back(
      {"/media/drive/project/sequences/.jorv-collecting-0123456789abcdef-files",
       "/media/drive/project/sequences", stamp});
  for (std::size_t i = 0; i < moves; ++i) {
    record.moves.push_back({0, "shot_" + std::to_string(1000000 + i) + ".exr", stamp, stamp, {}});
  }
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t moves = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 700000;
  const std::filesystem::path folder =
      argc > 2 ? argv[2] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const auto path = folder / ("jorv-record-bench-" + std::to_string(::getpid()) + ".record");
  {
    const std::string text = operations::encode_record(make_record(moves));
    if (!fs::write_file(path, text)) return 1;
    std::printf("record: %zu moves, %.1f MB\n", moves, static_cast<double>(text.size()) / 1e6);
  }
  // Each way runs in a child of its own, so that one's peak does not hide the other's.
  for (const bool streamed : {true, false}) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const long before = bench::status_kib("VmHWM:");
      const auto start = Clock::now();
      std::optional<operations::CollectionRecord> record;
      if (streamed) {
        record = operations::read_record(path);
      } else if (const auto text = fs::read_bytes(path)) {
        record = operations::decode_record(*text);
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("%s: %.2f s, peak +%.0f MB, %zu moves\n",
                  streamed ? "ours (line by line)" : "peer (whole text, then decoded)", seconds,
                  static_cast<double>(bench::status_kib("VmHWM:") - before) / 1024.0,
                  record ? record->moves.size() : 0);
      std::fflush(stdout);
      std::_Exit(record ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::filesystem::remove(path);
  return 0;
}
