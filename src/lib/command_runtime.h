#pragma once
// The asynchronous runtime on which the page's task commands run.
//
// Every task gets a thread of its own. The vendor calls block in the HTTP client without a
// time-out, so a server that never answers keeps its task's thread busy for good; with one thread
// per task such a call holds up nothing but itself, however many are stalled at once, and a
// health check started after fifty stalled calls still runs at once.
//
// Thread safety: `spawn` and `wait_idle` may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace jorv::lib {

class CommandRuntime {
 public:
  CommandRuntime();
  // Does not wait for running tasks: a stalled task must not hold up quitting. Tasks keep the
  // state they need alive themselves.
  ~CommandRuntime();
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;

  // Starts `task` on a new thread and returns at once. Returns false (and drops the task) only when
  // the system refuses to create the thread.
  bool spawn(std::function<void()> task);

  // Blocks until no task is running.
  void wait_idle();

  // Number of tasks that have been started and have not yet ended.
  std::size_t running() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace jorv::lib
