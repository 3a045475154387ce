#pragma once
// Connections of other accounts' processes: why one is refused, and the bounded report of those
// refused.
//
// Thread safety: `refusal_of_peer` from any thread; a `RefusalReports` on its context's thread.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace jorv::ws {

// Why a connection may not be served: its socket belongs to another user, or no owner can be
// found for it. `uid` is the owner when the kernel named one.
struct Refusal {
  std::optional<uid_t> uid;
  std::string message;
};

// None when the connection is this user's.
std::optional<Refusal> refusal_of_peer(const boost::asio::ip::tcp::socket& socket);

// Refusals are written at most once per `interval` for each uid (and once for connections with
// no owner), the later ones counted into the next line: another account that floods the bridge
// cannot fill this user's log. Used on the accepting thread only.
class RefusalReports {
 public:
  using Clock = std::chrono::steady_clock;

  RefusalReports(boost::asio::io_context& context, std::chrono::milliseconds interval)
      : timer_(context), interval_(interval) {}

  void refused(const Refusal& refusal);

  void stop() { timer_.cancel(); }

 private:
  struct Entry {
    std::optional<Clock::time_point> reported;
    std::uint64_t unreported = 0;
    std::string message;
  };

  // A line stands for its own refusal and for `earlier` ones left out since the last line.
  static std::string with_count(const std::string& message, std::uint64_t earlier);

  void arm(Clock::time_point when);

  // Writes the counts that are due and forgets uids that have been quiet for a whole interval.
  void flush();

  boost::asio::steady_timer timer_;
  std::chrono::milliseconds interval_;
  bool timer_set_ = false;
  std::map<std::int64_t, Entry> entries_;
};

}  // namespace jorv::ws
