// Reading embedded assets: findAsset of the largest script against `brotli -d` of the same stream,
// and the cost of a lookup alone. Both sides run in this one process run, so the ratio holds even
// on a noisy machine. The command-line decoder's figure includes its process start; a spawn of the
// same decoder on an empty stream is measured too, and the summary also gives the ratio with that
// start-up cost taken off.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "config/assets.h"
#include "config/embedded_assets.h"

extern char** environ;

namespace {
using namespace jorv::config;

struct Largest {
  std::string key;
  std::span<const std::uint8_t> stream;
  std::size_t size = 0;
};

const Largest& largest_script() {
  static const Largest largest = [] {
    Largest best;
    for (const AssetEntry& e : listAssets(embedded_asset_index())) {
      if (!e.key.ends_with(".js")) continue;
      const auto bytes = findAsset(embedded_asset_index(), e.key);
      if (bytes && bytes->size() > best.size)
        best = {std::string(e.key), e.contents, bytes->size()};
    }
    if (best.key.empty()) throw std::runtime_error("the embedded index holds no script");
    if (best.key == "/assets/index-placeholder.js") {
      throw std::runtime_error("the placeholder page is embedded: build the web interface first");
    }
    return best;
  }();
  return largest;
}

std::string write_temp(std::span<const std::uint8_t> bytes) {
  char path[] = "/tmp/jorv-assets-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot write a temporary file");
  }
  close(fd);
  return path;
}

// Runs `brotli -d -c <file>` with its output thrown away and waits for it.
void brotli_cli_decode(const std::string& file, benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"brotli", "-d", "-c", file.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "brotli", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    state.SkipWithError("brotli is not installed");
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("brotli -d failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_FindAsset_LargestScript(benchmark::State& state) {
  const Largest& s = largest_script();
  for (auto _ : state) {
    auto bytes = findAsset(embedded_asset_index(), s.key);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size));
  state.SetLabel(s.key + " " + std::to_string(s.stream.size()) + " -> " + std::to_string(s.size));
}
BENCHMARK(BM_FindAsset_LargestScript)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BrotliCli_LargestScript(benchmark::State& state) {
  const Largest& s = largest_script();
  const std::string file = write_temp(s.stream);
  for (auto _ : state) brotli_cli_decode(file, state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size));
  unlink(file.c_str());
}
BENCHMARK(BM_BrotliCli_LargestScript)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BrotliCli_EmptyStream(benchmark::State& state) {
  static const std::uint8_t kEmpty[] = {0x06};  // a complete stream of no bytes
  const std::string file = write_temp(kEmpty);
  for (auto _ : state) brotli_cli_decode(file, state);
  unlink(file.c_str());
}
BENCHMARK(BM_BrotliCli_EmptyStream)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Lookup_EveryKey(benchmark::State& state) {
  const auto entries = listAssets(embedded_asset_index());
  std::size_t i = 0;
  for (auto _ : state) {
    const AssetEntry* e = phf::lookup(embedded_asset_index().assets, entries[i].key);
    benchmark::DoNotOptimize(e);
    if (++i == entries.size()) i = 0;
  }
}
BENCHMARK(BM_Lookup_EveryKey);

void BM_Lookup_Miss(benchmark::State& state) {
  const std::string key = "/assets/not-an-asset-0000000.js";
  for (auto _ : state) {
    const AssetEntry* e = phf::lookup(embedded_asset_index().assets, key);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Lookup_Miss);

// Prints the usual table, then the ratios that the goals are stated in.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = times_["BM_FindAsset_LargestScript"];
    const double cli = times_["BM_BrotliCli_LargestScript"];
    const double spawn = times_["BM_BrotliCli_EmptyStream"];
    if (ours > 0 && cli > 0) {
      std::printf("findAsset vs brotli -d throughput: %.2fx (with brotli's process start)\n",
                  cli / ours);
      if (cli > spawn) {
        std::printf("findAsset vs brotli -d throughput: %.2fx (brotli's start-up taken off)\n",
                    (cli - spawn) / ours);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
