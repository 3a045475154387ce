#pragma once
// The panel bridge: a WebSocket server on the IPv4 loopback address through which the tools'
// panels inside the host application ask for file and geometry work. One text message is one
// request; the answer is the handler's reply or, when nothing can be done with it, the received
// text unchanged.
//
// Threads: `spawn_server` is called once from the setup step and returns at once. The bridge
// thread runs the accept loop; each connection is one task on the bridge's own worker threads and
// handles its requests strictly one after another. Nothing here is shared with the window shell
// but `settle_server`, which the program's quit calls on its own thread.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/json.h"
#include "ws/file_workers.h"

namespace jorv::ws {

inline constexpr std::uint16_t kPort = 25528;

// One panel request, as read from a text message.
struct GenericRequest {
  std::string type;
  std::string prefix;
  // JSON null counts as absent. A view into the text read, checked whole but not built.
  std::optional<json::ValueText> data;
};

// Reads a text message as a request: a JSON object with string `type` and `prefix`, none of the
// three keys twice, nothing but white space after it. None when the text is unusable.
std::optional<GenericRequest> read_request(std::string_view text);

// A panel handler: the request's `type`, `prefix` and `data`. It writes its reply object, compact
// with sorted keys, into `reply` (empty when called) and gives true, or gives false to have the
// request echoed.
using Handler = bool (*)(std::string_view type, std::string_view prefix, json::ValueText data,
                         std::string& reply);

// A reply written piece by piece: each call appends the next part to `out`, at least `at_least`
// bytes unless the reply ends first, and gives true once the reply is complete.
using ReplyPieces = std::function<bool(std::string& out, std::size_t at_least)>;

// A handler whose reply can be far larger than its request answers in pieces; none to echo.
using PieceHandler = std::optional<ReplyPieces> (*)(std::string_view type, std::string_view prefix,
                                                    json::ValueText data);

// A received text message, read and routed. No handler means the text is echoed.
struct RoutedRequest {
  std::string text;
  Handler handler = nullptr;
  // The same handler in pieces, where the route has that form.
  PieceHandler pieces = nullptr;
  bool file_work = false;  // the handler blocks on the file system
  // With a handler: the route's names, which the request's equal, and where `data` lies in
  // `text` (a place rather than a view, so that the text can move).
  std::string_view type;
  std::string_view prefix;
  std::size_t data_offset = 0;
  std::size_t data_size = 0;
};

RoutedRequest route_request(std::string text);

// The text to send back for a routed request: the handler's reply in compact JSON with sorted
// keys, or the received text itself. The first form writes it into `out`, replacing what `out`
// held but keeping its memory, so that a connection can answer every request into one string.
void answer_request(const RoutedRequest& routed, std::string& out);
std::string answer_request(RoutedRequest routed);

// Both steps at once: the text to send back for one received text message.
std::string dispatch_request(std::string_view text);

// What one bridge allows itself. A connection beyond `max_connections` is closed at once, and
// an accept that fails for want of descriptors or memory is tried again after `accept_backoff`.
// A connection whose handshake is not complete after `handshake_timeout`, or whose message in
// progress or reply has not moved for `stall_timeout`, is closed and its buffers freed: silent
// peers, peers that stop half-way through a message and peers that never read cannot keep the
// places and the memory. The messages being read and answered hold at most `message_memory`
// bytes together (never less than one message of the largest size). Each connection keeps a small
// share of it for ordinary requests, which therefore never wait; a larger message waits, in the
// order asked, for room in the rest. Waiting is the bridge's doing, yet a peer that closes
// meanwhile is let go at once, and one that stops sending before the system's buffer is full is
// closed after `stall_timeout`. A message in progress must move by 1 MiB within `stall_timeout`; a
// reply moves with every byte the peer takes.
struct Limits {
  std::size_t max_connections = 1024;
  std::chrono::milliseconds accept_backoff{50};
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds stall_timeout{30'000};
  std::size_t message_memory = std::size_t{512} << 20;
  // Connections refused for their owner are reported at most this often per uid, with a count.
  std::chrono::milliseconds refusal_report_interval{60'000};
};

// A bound bridge with its runtime: one event loop per core, over which the connections are spread,
// and threads for the handlers' blocking file work, so that a long copy holds up only its own
// connection. Tests use it on an ephemeral port.
class Bridge {
 public:
  // Starts the worker threads, then binds the listener. Fails with the report text:
  // "Failed to bind WebSocket server: <system error>" or a runtime creation failure.
  static std::expected<std::unique_ptr<Bridge>, std::string> start(
      const boost::asio::ip::tcp::endpoint& endpoint, const Limits& limits = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // "127.0.0.1:25528" for the real bridge.
  std::string listening_address() const;
  std::uint16_t port() const;

  // The connections holding a place now.
  std::size_t connections() const;

  // Accepts connections on the calling thread until `stop` is called or an accept fails for a
  // reason that does not pass (running out of descriptors or memory passes: accepting resumes
  // after `Limits::accept_backoff`), then shuts the workers down, which closes every open
  // connection.
  void run();

  // Ends `run` from any thread.
  void stop();

  // Readies the bridge for the program's end: stops accepting, closes connections as they send
  // a further request, asks running collections to stop, and waits until the file work under way
  // has ended or `deadline` has passed: true when it has ended. Blocks the calling thread; any
  // thread while `run` runs, which goes on, answering, until `stop`. Work still running afterwards
  // is left to the start-up's recovery.
  bool settle(std::chrono::steady_clock::time_point deadline);

  // `settle` as a call that stays safe after the bridge has ended (it then only waits for work
  // still running).
  using Settler = std::function<bool(std::chrono::steady_clock::time_point)>;
  Settler settler() const;

  struct State;
  struct Settling;

 private:
  explicit Bridge(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Body of the bridge thread: starts the bridge at `endpoint`, announces it on standard output and
// serves; a start failure is reported on standard error and ends the thread. `ready`, when given,
// is called with the listening bridge before the first accept.
void run_server(const boost::asio::ip::tcp::endpoint& endpoint,
                const std::function<void(Bridge&)>& ready = {}, const Limits& limits = {});

// Starts the bridge thread at 127.0.0.1:25528 and returns at once; nobody joins the thread.
void spawn_server();

// How long quitting waits for the bridge's file work.
inline constexpr std::chrono::seconds kQuitWait{10};

// `Bridge::settle` for the bridge of `spawn_server`, called once the program is quitting; a bridge
// that starts later settles at once. True when no file work is left running.
bool settle_server(std::chrono::steady_clock::time_point deadline);

// The task of one accepted connection: the handshake and the read loop. The accept loop has
// already closed connections of other users' processes, before they took a place. Requests that do
// file work run on `file_work` while the connection waits for their answer.
void handle_connection(boost::asio::ip::tcp::socket socket, FileWorkers& file_work,
                       const Limits& limits = {});

}  // namespace jorv::ws
