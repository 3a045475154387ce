#include "ws/message_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace jorv::ws {

bool MessageBudget::take(std::size_t bytes, std::function<void()> granted, Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty() && fits_locked(bytes)) {
    used_ += bytes;
    return true;
  }
  ticket = ++next_ticket_;
  waiting_.push_back({ticket, bytes, std::move(granted)});
  return false;
}

bool MessageBudget::cancel(Ticket ticket) {
  std::function<void()> dropped;
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [ticket](const Waiter& waiter) {
      return waiter.ticket == ticket;
    });
    if (it == waiting_.end()) return false;
    const bool first = it == waiting_.begin();
    dropped = std::move(it->granted);
    waiting_.erase(it);
    // A large share that could not be had may have kept smaller ones behind it waiting.
    while (first && !waiting_.empty() && fits_locked(waiting_.front().bytes)) {
      used_ += waiting_.front().bytes;
      granted.push_back(std::move(waiting_.front().granted));
      waiting_.pop_front();
    }
  }
  for (auto& call : granted) call();
  return true;
}

void MessageBudget::give(std::size_t bytes) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    // In the order asked: a large share is not passed over for ever by small ones.
    while (!waiting_.empty() && fits_locked(waiting_.front().bytes)) {
      used_ += waiting_.front().bytes;
      granted.push_back(std::move(waiting_.front().granted));
      waiting_.pop_front();
    }
  }
  for (auto& call : granted) call();
}

void MessageBudget::clear() {
  std::deque<Waiter> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
  }
}

}  // namespace jorv::ws
