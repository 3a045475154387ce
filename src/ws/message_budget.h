#pragma once
// The memory of the large messages that the bridge's connections are reading and answering, under
// one ceiling for the whole bridge. A connection takes its share before it reads further and gives
// it back once its answer is sent; when the ceiling is reached, connections wait for their share,
// in the order they asked, instead of failing. Ordinary requests never come here: each connection
// has a small share of its own beside this ceiling.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace jorv::ws {

class MessageBudget {
 public:
  using Ticket = std::uint64_t;

  explicit MessageBudget(std::size_t ceiling) : ceiling_(ceiling) {}

  // Takes `bytes` when they fit and no one asked earlier still waits: true. Otherwise false,
  // `ticket` names the wait, and `granted` is called once the bytes have been taken, on the thread
  // of the `give` that freed them.
  bool take(std::size_t bytes, std::function<void()> granted, Ticket& ticket);

  // Ends the wait of `ticket` without taking anything: true when it still waited. Its `granted`
  // is dropped on the caller's thread, after the budget's lock is released.
  bool cancel(Ticket ticket);

  void give(std::size_t bytes);

  // Forgets every waiter without calling it.
  void clear();

  std::size_t ceiling() const { return ceiling_; }

 private:
  struct Waiter {
    Ticket ticket;
    std::size_t bytes;
    std::function<void()> granted;
  };

  bool fits_locked(std::size_t bytes) const { return used_ + bytes <= ceiling_; }

  const std::size_t ceiling_;
  std::mutex mutex_;
  std::size_t used_ = 0;
  Ticket next_ticket_ = 0;
  std::deque<Waiter> waiting_;
};

}  // namespace jorv::ws
