#pragma once
// Threads for the handlers' blocking file work. Each connection hands over one request at a time,
// so its own work runs in order; work of different connections never queues behind each other: a
// thread is made whenever none is free, and a thread left without work for a while ends.
//
// Thread safety: `post` and `settle` may be called from any thread; `join` from the owner, once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace jorv::ws {

class FileWorkers {
 public:
  explicit FileWorkers(std::chrono::milliseconds idle_end = std::chrono::seconds(30));
  ~FileWorkers();
  FileWorkers(const FileWorkers&) = delete;
  FileWorkers& operator=(const FileWorkers&) = delete;

  // Runs `job` on a thread of its own or on one that is free. When no thread can be made and none
  // is left, it runs on the caller's thread rather than never.
  void post(std::function<void()> job);

  // Takes no further work (it is dropped) and waits until the work under way and handed over
  // has ended, or until `deadline`: true when it has ended.
  bool settle(std::chrono::steady_clock::time_point deadline);

  // Finishes the work under way and handed over, then ends every thread. Work posted later is
  // dropped.
  void join();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void work(std::list<Worker>::iterator self);
  void reap_locked(std::list<Worker>& finished, std::list<Worker>::iterator keep);
  void done_one_locked();

  const std::chrono::milliseconds idle_end_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;     // jobs running now
  std::size_t alive_ = 0;    // threads not ended
  std::size_t counted_ = 0;  // the most threads alive since memory was last given back
  bool refusing_ = false;
  bool stopping_ = false;
};

}  // namespace jorv::ws
