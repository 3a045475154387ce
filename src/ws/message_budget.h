#pragma once
// The memory of the messages that the bridge's connections are reading and answering, under one
// ceiling for the whole bridge. A connection takes its share before it reads and gives it back
// once its answer is sent; when the ceiling is reached, connections wait for their share, in the
// order they asked, instead of failing.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace jorv::ws {

class MessageBudget {
 public:
  explicit MessageBudget(std::size_t ceiling) : ceiling_(ceiling) {}

  // Takes `bytes` when at least `keep_free` bytes would still be free after them, and no one
  // asked earlier still waits: true. Otherwise false, and `granted` is called once the bytes
  // have been taken, on the thread of the `give` that freed them.
  bool take(std::size_t bytes, std::size_t keep_free, std::function<void()> granted);

  void give(std::size_t bytes);

  // Forgets every waiter without calling it.
  void clear();

  std::size_t ceiling() const { return ceiling_; }

 private:
  struct Waiter {
    std::size_t bytes;
    std::size_t keep_free;
    std::function<void()> granted;
  };

  bool fits_locked(std::size_t bytes, std::size_t keep_free) const {
    return used_ + bytes + keep_free <= ceiling_;
  }

  const std::size_t ceiling_;
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::deque<Waiter> waiting_;
};

}  // namespace jorv::ws
