#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "operations/collection/recovery.h"
#include "operations/collection/stop.h"
#include "operations/font_folders.h"
#include "support/fs/descriptors.h"
#include "support/fs/fs.h"
#include "ws/allocator_tuning.h"
#include "ws/message_budget.h"
#include "ws/refusals.h"
#include "ws/report.h"
#include "ws/session.h"
#include "ws/ws.h"

namespace jorv::ws {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace

void handle_connection(tcp::socket socket, FileWorkers& file_work, const Limits& limits) {
  start_session(std::move(socket), file_work, make_budget(limits),
                std::make_shared<const std::atomic<bool>>(false), ConnectionSlot(), limits);
}

// What quitting needs of a bridge, shared so that it stays safe to use however the bridge ends.
struct Bridge::Settling {
  std::atomic<bool> settling{false};
  std::mutex mutex;
  // Set while the bridge runs.
  std::function<void()> stop_accepting;
  std::shared_ptr<FileWorkers> file_work;

  bool settle(std::chrono::steady_clock::time_point deadline) {
    settling = true;
    std::shared_ptr<FileWorkers> work;
    {
      std::lock_guard lock(mutex);
      if (stop_accepting) stop_accepting();
      work = file_work;
    }
    // Collections still copying give up and undo; those exchanging their folders finish.
    operations::request_collections_stop();
    return !work || work->settle(deadline);
  }
};

struct Bridge::State {
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  explicit State(const Limits& chosen) : limits(chosen) {}

  net::io_context acceptor_context{1};
  tcp::acceptor acceptor{acceptor_context};
  tcp protocol = tcp::v4();
  // One single-threaded event loop per worker: a connection stays on its loop, so its steps
  // never hop between threads.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> threads;
  std::shared_ptr<FileWorkers> file_work;
  std::shared_ptr<Settling> settling = std::make_shared<Settling>();
  std::size_t next_loop = 0;

  Limits limits;
  net::steady_timer backoff{acceptor_context};
  // Keeps `run` going once the bridge has settled, until `stop`.
  std::optional<WorkGuard> settled;
  RefusalReports refusals{acceptor_context, limits.refusal_report_interval};
  std::shared_ptr<std::atomic<std::size_t>> live = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<MessageBudget> budget = make_budget(limits);

  // Connections are taken with accept4 rather than by the runtime's accept, which makes them
  // without close-on-exec: a program started meanwhile would keep a panel's connection open, and
  // the listener's port, after this program has ended.
  void accept_next() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
      if (ec) return on_accept_failed(ec);
      auto accepted = fs::accept_connection(acceptor.native_handle());
      // Another look found the connection gone: wait for the next.
      if (!accepted && accepted.error() == EAGAIN) return accept_next();
      if (!accepted) return on_accept_failed({accepted.error(), boost::system::system_category()});
      net::io_context& loop = *loops[next_loop];
      next_loop = (next_loop + 1) % loops.size();
      tcp::socket socket(loop);
      socket.assign(protocol, accepted->get(), ec);
      if (ec) return on_accept_failed(ec);
      accepted->release();
      // Another account's process gets nothing from this user's bridge, not even one of its
      // places: it is asked about before a place is taken, and closed before a byte is read.
      if (auto refused = refusal_of_peer(socket)) {
        refusals.refused(*refused);
        socket.close(ec);
        return accept_next();
      }
      if (live->fetch_add(1) >= limits.max_connections) {
        // Full: the connection is closed at once rather than held.
        --*live;
        socket.close(ec);
        return accept_next();
      }
      // Replies are small and each panel waits for its answer: send them without delay.
      socket.set_option(tcp::no_delay(true), ec);
      const auto executor = socket.get_executor();
      net::post(executor, [s = std::make_shared<tcp::socket>(std::move(socket)),
                           work = file_work.get(), budget = budget,
                           settled = std::shared_ptr<const std::atomic<bool>>(settling,
                                                                              &settling->settling),
                           slot = ConnectionSlot(live), limits = limits]() mutable {
        start_session(std::move(*s), *work, budget, std::move(settled), std::move(slot), limits);
      });
      accept_next();
    });
  }

  // Running out of descriptors or memory passes as connections end: wait a moment and accept
  // again. A connection the peer dropped before it was taken costs nothing. Anything else, the
  // listener closed by `stop` included, ends the loop.
  void on_accept_failed(const boost::system::error_code& ec) {
    // A settled bridge stops listening but goes on answering until it is stopped.
    if (settling->settling) {
      refusals.stop();
      if (acceptor.is_open()) settled.emplace(acceptor_context.get_executor());
      return;
    }
    if (ec.category() != boost::system::system_category()) return refusals.stop();
    switch (ec.value()) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        backoff.expires_after(limits.accept_backoff);
        backoff.async_wait([this](boost::system::error_code waited) {
          if (!waited && acceptor.is_open()) accept_next();
        });
        return;
      case ECONNABORTED:
      case EPROTO:
        return accept_next();
      default:
        // Counts still waiting for their line would keep the accepting thread for a minute.
        refusals.stop();
        return;
    }
  }

  void close_acceptor() {
    {
      std::lock_guard lock(settling->mutex);
      settling->stop_accepting = nullptr;
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    refusals.stop();
    settled.reset();
  }

  void shut_down() {
    {
      std::lock_guard lock(settling->mutex);
      settling->stop_accepting = nullptr;
    }
    // File work under way is finished first; its answers go nowhere once the loops are stopped.
    if (file_work) file_work->join();
    guards.clear();
    for (auto& loop : loops) loop->stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
    // Pending tasks hold connections: destroy those of the pool before the loops that own their
    // sockets, then the loops, which closes every remaining connection.
    file_work.reset();
    // Connections waiting for their share are released before the loops their sockets belong to.
    budget->clear();
    loops.clear();
  }
};

Bridge::Bridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

Bridge::~Bridge() {
  if (state_) state_->shut_down();
}

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(const tcp::endpoint& endpoint,
                                                                  const Limits& limits) {
  // Set here too for programs that run the bridge alone.
  tune_allocator();
  auto state = std::make_unique<State>(limits);
  const auto runtime_failed = [&state](int error) {
    state->shut_down();
    return std::unexpected("Failed to create the WebSocket runtime: " + fs::error_text(error));
  };
  try {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    state->file_work = std::make_shared<FileWorkers>();
    state->settling->file_work = state->file_work;
    for (unsigned i = 0; i < count; ++i) {
      state->loops.push_back(std::make_unique<net::io_context>(1));
      // A loop makes its event queue when its first socket is made. Left to the first accepted
      // connection, that needs a descriptor just when none may be left, and the failure would
      // end the program; made now, it fails here with a text.
      tcp::socket make_queue(*state->loops.back());
      state->guards.emplace_back(state->loops.back()->get_executor());
      state->threads.emplace_back([loop = state->loops.back().get()] { loop->run(); });
    }
  } catch (const std::system_error& e) {
    return runtime_failed(e.code().value());
  } catch (const boost::system::system_error& e) {
    // Boost.Asio reports a thread or an event queue it could not make in its own error type.
    return runtime_failed(e.code().value());
  }
  boost::system::error_code ec;
  state->protocol = endpoint.protocol();
  if (auto listener = fs::open_socket(endpoint.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
      !listener) {
    ec.assign(listener.error(), boost::system::system_category());
  } else {
    state->acceptor.assign(endpoint.protocol(), listener->get(), ec);
    if (!ec) listener->release();
  }
  // As the runtime's listeners do by default: a restart must not wait for old connections
  // lingering in TIME_WAIT. A listener that holds the port still makes the bind fail.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  // A connection that goes between the wake-up and the accept must not block the accepting thread.
  if (!ec) state->acceptor.non_blocking(true, ec);
  if (ec) {
    state->shut_down();
    return std::unexpected("Failed to bind WebSocket server: " + system_error_text(ec));
  }
  // Connections are refused from the moment this returns: the listener stops listening at once,
  // and the accept loop then ends on its own thread.
  state->settling->stop_accepting = [fd = state->acceptor.native_handle()] {
    ::shutdown(fd, SHUT_RDWR);
  };
  return std::unique_ptr<Bridge>(new Bridge(std::move(state)));
}

std::string Bridge::listening_address() const {
  const auto local = state_->acceptor.local_endpoint();
  return local.address().to_string() + ":" + std::to_string(local.port());
}

std::uint16_t Bridge::port() const { return state_->acceptor.local_endpoint().port(); }

std::size_t Bridge::connections() const { return *state_->live; }

void Bridge::run() {
  state_->accept_next();
  state_->acceptor_context.run();
  state_->shut_down();
}

void Bridge::stop() {
  net::post(state_->acceptor_context, [state = state_.get()] { state->close_acceptor(); });
}

bool Bridge::settle(std::chrono::steady_clock::time_point deadline) {
  return state_->settling->settle(deadline);
}

Bridge::Settler Bridge::settler() const {
  return [settling = state_->settling](std::chrono::steady_clock::time_point deadline) {
    return settling->settle(deadline);
  };
}

namespace {

// The bridge of `spawn_server`, for the program's quit. Never destroyed: the bridge thread may
// outlive the program's exit.
struct Spawned {
  std::mutex mutex;
  Bridge::Settler settle;
  bool quitting = false;
};

Spawned& spawned() {
  static Spawned* const one = new Spawned;
  return *one;
}

void remember_spawned(Bridge& bridge) {
  Spawned& one = spawned();
  std::lock_guard lock(one.mutex);
  one.settle = bridge.settler();
  // Quit was asked for before the bridge listened.
  if (one.quitting) one.settle(std::chrono::steady_clock::now());
}

}  // namespace

void run_server(const tcp::endpoint& endpoint, const std::function<void(Bridge&)>& ready,
                const Limits& limits) {
  auto bridge = Bridge::start(endpoint, limits);
  if (!bridge) return report(bridge.error());
  std::cout << "WebSocket server running on ws://" << (*bridge)->listening_address() << '\n'
            << std::flush;
  if (ready) ready(**bridge);
  (*bridge)->run();
}

void spawn_server() {
  try {
    std::thread([] {
      // Collections that a crash or a quit cut short are set right before any panel is served,
      // and font copies that a kill cut short leave nothing in their fonts folders.
      operations::settle_unfinished_collections();
      operations::sweep_font_folders();
      run_server(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), kPort), remember_spawned);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", fs::error_text(e.code().value()).c_str());
    std::abort();
  }
}

bool settle_server(std::chrono::steady_clock::time_point deadline) {
  Bridge::Settler settle;
  {
    Spawned& one = spawned();
    std::lock_guard lock(one.mutex);
    one.quitting = true;
    settle = one.settle;
  }
  return !settle || settle(deadline);
}

}  // namespace jorv::ws
