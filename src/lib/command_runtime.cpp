/*
 * Runs each task on a detached thread and counts the unfinished ones under a mutex, waking waiters
 * when the count reaches zero.
 */
#include "lib/command_runtime.h"

#include <system_error>
#include <thread>

namespace jorv::lib {

CommandRuntime::CommandRuntime() : state_(std::make_shared<State>()) {}

CommandRuntime::~CommandRuntime() = default;

bool CommandRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the thread exists, so a `wait_idle` straight after `spawn` cannot miss the
    // task.
    ++state_->running;
  }
  try {
    // The thread holds the shared state itself, so the runtime may go away before it ends.
    std::thread([state = state_, task = std::move(task)]() mutable {
      task();
      // Destroys what the task captured before the count drops, so it is gone once `wait_idle`
      // returns.
      task = nullptr;
      std::lock_guard lock(state->mutex);
      if (--state->running == 0) state->idle.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(state_->mutex);
    if (--state_->running == 0) state_->idle.notify_all();
    return false;
  }
  return true;
}

void CommandRuntime::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

std::size_t CommandRuntime::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace jorv::lib
