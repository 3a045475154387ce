#pragma once
// One panel connection of the bridge: its handshake, then its requests read and answered one after
// another, within its share of the bridge's message memory, and closed when its peer stops.
//
// Thread safety: a session runs on the event loop of its socket; `start_session` is called there.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "ws/allocator_tuning.h"
#include "ws/file_workers.h"
#include "ws/message_budget.h"
#include "ws/ws.h"

namespace jorv::ws {

// Holds one of the bridge's connection places while a connection lives.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> live)
      : live_(std::move(live)) {}
  ConnectionSlot(ConnectionSlot&&) = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (live_) --*live_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

// The budget for large messages: what the ceiling leaves beside every connection's own share,
// and never less than one message of the largest size.
std::shared_ptr<MessageBudget> make_budget(const Limits& limits);

// Serves `socket` until it closes. Once `settling` is set the connection takes no further
// request. Its `slot` is given back when it ends.
void start_session(boost::asio::ip::tcp::socket socket, FileWorkers& file_work,
                   std::shared_ptr<MessageBudget> budget,
                   std::shared_ptr<const std::atomic<bool>> settling, ConnectionSlot slot,
                   const Limits& limits);

}  // namespace jorv::ws
