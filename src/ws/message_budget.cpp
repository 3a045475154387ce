#include "ws/message_budget.h"

#include <utility>
#include <vector>

namespace jorv::ws {

bool MessageBudget::take(std::size_t bytes, std::size_t keep_free, std::function<void()> granted) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty() && fits_locked(bytes, keep_free)) {
    used_ += bytes;
    return true;
  }
  waiting_.push_back({bytes, keep_free, std::move(granted)});
  return false;
}

void MessageBudget::give(std::size_t bytes) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    // In the order asked: a large share is not passed over for ever by small ones.
    while (!waiting_.empty() && fits_locked(waiting_.front().bytes, waiting_.front().keep_free)) {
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
