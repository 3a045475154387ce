#include "ws/file_workers.h"

#include <malloc.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace jorv::ws {

FileWorkers::FileWorkers(std::chrono::milliseconds idle_end) : idle_end_(idle_end) {}

FileWorkers::~FileWorkers() { join(); }

// Moves the threads that have ended, or are ending, out of the list, to be joined without the
// lock; `keep` is the caller's own.
void FileWorkers::reap_locked(std::list<Worker>& finished, std::list<Worker>::iterator keep) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    const auto next = std::next(it);
    if (it->done && it != keep) finished.splice(finished.end(), workers_, it);
    it = next;
  }
}

void FileWorkers::post(std::function<void()> job) {
  std::list<Worker> finished;
  {
    std::unique_lock lock(mutex_);
    if (stopping_ || refusing_) return;
    jobs_.push_back(std::move(job));
    reap_locked(finished, workers_.end());
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
    } else {
      workers_.emplace_back();
      const auto self = std::prev(workers_.end());
      try {
        self->thread = std::thread([this, self] { work(self); });
        counted_ = std::max(counted_, ++alive_);
      } catch (const std::system_error&) {
        workers_.erase(self);
        // The job waits for the next thread that is free; with none, it runs here.
        if (workers_.empty()) {
          auto now = std::move(jobs_.back());
          jobs_.pop_back();
          ++busy_;
          lock.unlock();
          now();
          now = nullptr;
          lock.lock();
          done_one_locked();
        }
      }
    }
  }
  for (Worker& worker : finished) worker.thread.join();
}

void FileWorkers::work(std::list<Worker>::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      done_one_locked();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idle_end_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  self->done = true;
  --alive_;
  // A thread's stack stays mapped, with the pages it touched, until the thread is joined, and
  // after a burst no further work may come to join them: each ending thread joins those that
  // ended before it, so that at most one waits. The one that ends first never joins the later
  // one, so no two wait on each other.
  std::list<Worker> finished;
  if (!stopping_) reap_locked(finished, self);
  // After a burst, every thread that did some work has left freed memory in an allocator arena of
  // its own, which glibc keeps. It is given back as the threads end: whenever half of those
  // counted at the last return have gone, and when the last one goes.
  const bool trim = !stopping_ && (alive_ == 0 || alive_ * 2 <= counted_);
  if (trim) counted_ = alive_;
  lock.unlock();
  for (Worker& worker : finished) worker.thread.join();
#if defined(__GLIBC__)
  if (trim) ::malloc_trim(0);
#endif
}

void FileWorkers::done_one_locked() {
  --busy_;
  if (busy_ == 0 && jobs_.empty()) settled_.notify_all();
}

bool FileWorkers::settle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  refusing_ = true;
  return settled_.wait_until(lock, deadline, [this] { return busy_ == 0 && jobs_.empty(); });
}

void FileWorkers::join() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all.splice(all.end(), workers_);
  }
  for (Worker& worker : all) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace jorv::ws
