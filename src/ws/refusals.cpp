#include "ws/refusals.h"

#include <unistd.h>

#include <iterator>
#include <utility>

#include "ws/peer_owner.h"
#include "ws/report.h"

namespace jorv::ws {

std::optional<Refusal> refusal_of_peer(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const auto remote = ec ? boost::asio::ip::tcp::endpoint() : socket.remote_endpoint(ec);
  if (ec)
    return Refusal{std::nullopt, "Connection refused: owner not found: " + system_error_text(ec)};
  const auto owner = connection_owner(local, remote);
  if (!owner) return Refusal{std::nullopt, "Connection refused: owner not found: " + owner.error()};
  if (*owner != ::geteuid()) {
    return Refusal{*owner,
                   "Connection refused: uid " + std::to_string(*owner) + " is not this user"};
  }
  return std::nullopt;
}

void RefusalReports::refused(const Refusal& refusal) {
  const auto now = Clock::now();
  Entry& entry = entries_[refusal.uid ? static_cast<std::int64_t>(*refusal.uid) : -1];
  entry.message = refusal.message;
  if (entry.reported && now - *entry.reported < interval_) {
    ++entry.unreported;
    if (!timer_set_) arm(*entry.reported + interval_);
    return;
  }
  entry.reported = now;
  report(with_count(refusal.message, std::exchange(entry.unreported, 0)));
}

std::string RefusalReports::with_count(const std::string& message, std::uint64_t earlier) {
  if (earlier == 0) return message;
  return message + " (" + std::to_string(earlier + 1) + " times since the last report)";
}

void RefusalReports::arm(Clock::time_point when) {
  timer_set_ = true;
  timer_.expires_at(when);
  timer_.async_wait([this](boost::system::error_code ec) {
    timer_set_ = false;
    if (!ec) flush();
  });
}

void RefusalReports::flush() {
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    const auto due = *entry.reported + interval_;
    if (entry.unreported == 0) {
      it = due <= now ? entries_.erase(it) : std::next(it);
      continue;
    }
    if (due <= now) {
      report(with_count(entry.message, std::exchange(entry.unreported, 0) - 1));
      entry.reported = now;
    } else if (!next || due < *next) {
      next = due;
    }
    ++it;
  }
  if (next) arm(*next);
}

}  // namespace jorv::ws
