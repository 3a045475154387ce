#include "ws/file_workers.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace jorv::ws {
namespace {

using namespace std::chrono_literals;

// Mappings the size of a thread's stack: a thread's stays mapped until the thread is joined.
std::size_t stacks() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) != 2) continue;
    // The guard page is mapped apart, below the stack.
    if (end - start <= size && end - start + 64 * 1024 > size) ++count;
  }
  return count;
}

// After a burst with no further work, the threads that ended leave no stacks behind: nothing
// would come along to join them, and each keeps the pages it touched.
TEST(FileWorkers, ThreadsEndedAfterABurstLeaveNoStacksBehind) {
  constexpr int kBurst = 200;
  FileWorkers workers(50ms);
  const std::size_t before = stacks();
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  for (int i = 0; i < kBurst; ++i) {
    workers.post([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return started == kBurst; }));
    release = true;
    changed.notify_all();
  }
  ASSERT_GE(stacks(), before + kBurst) << "the burst ran on threads of its own";
  // glibc keeps a few freed stacks for later threads; the rest go.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (stacks() > before + 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(stacks(), before + 8);
}

}  // namespace
}  // namespace jorv::ws
