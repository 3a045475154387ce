#include <linux/sockios.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "operations/collection_recovery.h"
#include "operations/collection_stop.h"
#include "operations/font_folders.h"
#include "support/fs/fs.h"
#include "ws/message_budget.h"
#include "ws/peer_owner.h"
#include "ws/ws.h"

namespace jorv::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A system error in the program's usual form, "Address already in use (os error 98)".
std::string system_error_text(const beast::error_code& ec) {
  if (ec.category() == beast::system_category()) return fs::error_text(ec.value());
  return ec.message();
}

// One write per report, so reports of two connections never interleave.
void report(std::string_view message) {
  const std::string line = "jorv::ws: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The host's panels load from files and send a file: origin; native clients send none. Every
// other origin is web content: http(s) pages, extensions, and the opaque "null" of sandboxed
// frames and data: pages. Refusing them keeps a page open in a browser on this machine from
// driving the bridge's file operations.
bool is_allowed_origin(std::string_view origin) {
  constexpr std::string_view kFile = "file:";
  if (origin.size() < kFile.size()) return false;
  for (std::size_t i = 0; i < kFile.size(); ++i) {
    if (ascii_lower(origin[i]) != kFile[i]) return false;
  }
  return true;
}

// The refused origin as it may appear in a report line: bounded, control bytes replaced.
std::string printable(std::string_view text) {
  std::string out(text.substr(0, 200));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// A handshake is a request line and headers and nothing more; a body or headers beyond this are
// refused, so that a local process cannot make the bridge hold memory by opening connections.
constexpr std::size_t kMaxHandshake = 8 * 1024;

// After a message this large its buffers are given back, and the allocator is asked to return
// the freed pages to the system: glibc keeps large freed blocks in its arenas otherwise.
constexpr std::size_t kLargeBuffer = 1024 * 1024;

// The allocator arenas of the whole process, which the bridge's threads share.
constexpr int kArenas = 16;

// Gives a string's memory back. Assigning an empty string would keep it: a short string is copied
// into the memory the target already has.
void release(std::string& text) { std::string().swap(text); }

// The first read of a connection; most requests fit.
constexpr std::size_t kFirstRead = 4096;

// Messages are read, and replies sent, in pieces of at most this size.
constexpr std::size_t kPiece = 1024 * 1024;

// What every connection holds of the bridge's message memory, enough for the usual request, kept
// for it alone so that an ordinary request never waits; a larger message takes a share of the
// largest size from the rest before it is read further.
constexpr std::size_t kBaseShare = 64 * 1024;

// A connection waiting for that share is looked at this often, so that a peer that has gone
// frees its place and descriptor at once rather than when its turn comes.
constexpr std::chrono::milliseconds kWaitingCheck{1000};

// The bytes the peer has sent and the bridge has not read yet.
std::size_t unread_bytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

// The bytes written to the socket that the peer has not acknowledged yet.
std::size_t unacknowledged_bytes(int fd) {
  int count = 0;
  return ::ioctl(fd, SIOCOUTQ, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

// The bytes that reached the peer and that it has not read; none when that cannot be known.
std::size_t peer_unread(const tcp::socket& socket) {
  beast::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const auto remote = ec ? tcp::endpoint() : socket.remote_endpoint(ec);
  if (ec) return 0;
  return peer_unread_bytes(local, remote).value_or(0);
}

// Whether the system will take no more from the peer: it has closed or reset the connection.
bool peer_has_gone(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether the system's buffer for the peer's bytes is about full, so that the peer cannot send
// more until they are read.
bool receive_buffer_full(int fd, std::size_t unread) {
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size <= 0) return false;
  return unread >= static_cast<std::size_t>(size) / 2;
}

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

// Completes a write of the connection's stream and counts the bytes it moved.
template <class Handler>
struct CountWritten {
  Handler handler;
  std::uint64_t* written;
  tcp::socket::executor_type fallback;

  // The wrapped handler keeps running where it would have run, with its own allocator.
  using executor_type = net::associated_executor_t<Handler, tcp::socket::executor_type>;
  executor_type get_executor() const noexcept {
    return net::get_associated_executor(handler, fallback);
  }
  using allocator_type = net::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return net::get_associated_allocator(handler); }

  void operator()(beast::error_code ec, std::size_t count) {
    *written += count;
    handler(ec, count);
  }
};

// The byte stream under the WebSocket layer. Bytes that came in the same read as the handshake
// request belong to the WebSocket stream and are read first. Writes count the bytes they move,
// so that a reply the peer does not take can be told from one on its way. The WebSocket layer
// calls these with its own operations as handlers, which are passed on without further moves.
class ConnectionStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit ConnectionStream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }

  // Reads take these bytes before anything more from the socket.
  void read_first(beast::flat_buffer bytes) { early_ = std::move(bytes); }

  std::uint64_t bytes_written() const { return written_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (early_.size() == 0) return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    const std::size_t taken = net::buffer_copy(buffers, early_.data());
    early_.consume(taken);
    if (early_.size() == 0) early_ = beast::flat_buffer();
    net::post(socket_.get_executor(),
              beast::bind_handler(std::forward<Handler>(handler), beast::error_code(), taken));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_write_some(
        buffers, CountWritten<std::decay_t<Handler>>{std::forward<Handler>(handler), &written_,
                                                     socket_.get_executor()});
  }

 private:
  tcp::socket socket_;
  beast::flat_buffer early_;
  std::uint64_t written_ = 0;
};

// The WebSocket layer closes a connection through this; it is the socket's own.
template <class Handler>
void async_teardown(beast::role_type role, ConnectionStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Why a connection may not be served: its socket belongs to another user, or no owner can be
// found for it. `uid` is the owner when the kernel named one.
struct Refusal {
  std::optional<uid_t> uid;
  std::string message;
};

// None when the connection is this user's.
std::optional<Refusal> refusal_of_peer(const tcp::socket& socket) {
  beast::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const auto remote = ec ? tcp::endpoint() : socket.remote_endpoint(ec);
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

// Refusals are written at most once per `interval` for each uid (and once for connections with
// no owner), the later ones counted into the next line: another account that floods the bridge
// cannot fill this user's log. Used on the accepting thread only.
class RefusalReports {
 public:
  using Clock = std::chrono::steady_clock;

  RefusalReports(net::io_context& context, std::chrono::milliseconds interval)
      : timer_(context), interval_(interval) {}

  void refused(const Refusal& refusal) {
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

  void stop() { timer_.cancel(); }

 private:
  struct Entry {
    std::optional<Clock::time_point> reported;
    std::uint64_t unreported = 0;
    std::string message;
  };

  // A line stands for its own refusal and for `earlier` ones left out since the last line.
  static std::string with_count(const std::string& message, std::uint64_t earlier) {
    if (earlier == 0) return message;
    return message + " (" + std::to_string(earlier + 1) + " times since the last report)";
  }

  void arm(Clock::time_point when) {
    timer_set_ = true;
    timer_.expires_at(when);
    timer_.async_wait([this](beast::error_code ec) {
      timer_set_ = false;
      if (!ec) flush();
    });
  }

  // Writes the counts that are due and forgets uids that have been quiet for a whole interval.
  void flush() {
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

  net::steady_timer timer_;
  std::chrono::milliseconds interval_;
  bool timer_set_ = false;
  std::map<std::int64_t, Entry> entries_;
};

class Session : public std::enable_shared_from_this<Session> {
  using Clock = std::chrono::steady_clock;

 public:
  Session(tcp::socket socket, FileWorkers& file_work, std::shared_ptr<MessageBudget> budget,
          std::shared_ptr<const std::atomic<bool>> settling, ConnectionSlot slot,
          const Limits& limits)
      : ws_(std::move(socket)),
        deadline_(ws_.get_executor()),
        handshake_timeout_(limits.handshake_timeout),
        stall_timeout_(limits.stall_timeout),
        file_work_(file_work),
        budget_(std::move(budget)),
        settling_(std::move(settling)),
        slot_(std::move(slot)) {
    parser_.header_limit(kMaxHandshake);
    parser_.body_limit(0);
  }

  ~Session() {
    if (taken_ > 0) budget_->give(taken_);
    const bool large = buffer_.capacity() >= kLargeBuffer || reply_.capacity() >= kLargeBuffer ||
                       routed_.text.capacity() >= kLargeBuffer;
    release(buffer_);
    release(reply_);
    release(routed_.text);
    if (large) ::malloc_trim(0);
  }

  void start() {
    if (settling_->load(std::memory_order_relaxed)) return drop();
    deadline_.expires_after(handshake_timeout_);
    deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->on_handshake_deadline();
    });
    http::async_read(ws_.next_layer(), handshake_buffer_, parser_,
                     beast::bind_front_handler(&Session::on_request, shared_from_this()));
  }

 private:
  tcp::socket& socket() { return ws_.next_layer().next_layer(); }

  void on_handshake_deadline() {
    if (handshake_done_) return;
    handshake_timed_out_ = true;
    beast::error_code ignored;
    socket().close(ignored);
  }

  void report_handshake_failure(const beast::error_code& ec) {
    const beast::error_code why = handshake_timed_out_ ? beast::error::timeout : ec;
    report(std::string("WebSocket handshake failed: ") + why.message());
  }

  void on_request(beast::error_code ec, std::size_t) {
    if (ec) return report_handshake_failure(ec);
    const auto& request = parser_.get();
    if (const auto origin = request.find(http::field::origin);
        origin != request.end() &&
        !is_allowed_origin({origin->value().data(), origin->value().size()})) {
      refused_origin_ = printable({origin->value().data(), origin->value().size()});
      refusal_.emplace(http::status::forbidden, request.version());
      refusal_->set(http::field::content_type, "text/plain");
      refusal_->body() = "Forbidden\n";
      refusal_->keep_alive(false);
      refusal_->prepare_payload();
      http::async_write(ws_.next_layer(), *refusal_,
                        beast::bind_front_handler(&Session::on_refused, shared_from_this()));
      return;
    }
    // A client may send its first frame in the same write as the request: those bytes are the
    // WebSocket stream's.
    ws_.next_layer().read_first(std::move(handshake_buffer_));
    ws_.async_accept(request, beast::bind_front_handler(&Session::on_accept, shared_from_this()));
  }

  void on_refused(beast::error_code, std::size_t) {
    report("WebSocket handshake failed: Origin not allowed: " + refused_origin_);
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  void on_accept(beast::error_code ec) {
    if (ec) return report_handshake_failure(ec);
    handshake_done_ = true;
    deadline_.cancel();
    // Replies go out in frames of the bridge's own size rather than the layer's small ones.
    ws_.auto_fragment(false);
    large_share_ = ws_.read_message_max() + 1;
    do_read();
  }

  // What the connection may hold of a message now: its own small share and what it took.
  std::size_t share() const { return kBaseShare + taken_; }

  // Reading on waits for a share of the largest size from the bridge's memory for messages.
  void take_large() {
    const std::size_t bytes = large_share_ - share();
    // The waiting connection is kept by its place in the queue until it is granted or dropped.
    auto granted = [self = shared_from_this(), bytes] {
      net::post(self->ws_.get_executor(), [self, bytes] { self->on_share(bytes); });
    };
    if (budget_->take(bytes, std::move(granted), ticket_)) return on_share(bytes);
    paused_ = true;
    watch();
  }

  void on_share(std::size_t bytes) {
    taken_ += bytes;
    if (share() >= large_share_) buffer_.reserve(share());
    if (socket().is_open()) waited(socket().native_handle(), Clock::now());
    paused_ = false;
    watch();
    do_read();
  }

  // Time spent waiting for a share is the bridge's, not the peer's, as long as the peer has sent
  // what the system takes before the bridge reads on, or a piece since it last moved.
  void waited(int fd, Clock::time_point now) {
    const std::size_t unread = unread_bytes(fd);
    if (arrived_ + unread >= mark_ + kPiece || receive_buffer_full(fd, unread)) {
      last_move_ = now;
      mark_ = arrived_ + unread;
    }
  }

  // Reads the next piece of a message into `buffer_` after the `got_` bytes read so far, within
  // the connection's share; a text message is kept whole until it is answered.
  void do_read() {
    if (got_ == share()) return take_large();
    // The buffer grows from a small start, so that an idle connection holds little.
    if (buffer_.size() == got_) {
      buffer_.resize(std::min(share(), std::max(kFirstRead, 2 * buffer_.size())));
    }
    const std::size_t room = std::min(kPiece, buffer_.size() - got_);
    ws_.async_read_some(net::buffer(buffer_.data() + got_, room),
                        beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  // A read error ends the connection: Beast reports the stream as finished from then on.
  void on_read(beast::error_code ec, std::size_t count) {
    if (ec) return;
    // Other messages are dropped piece by piece as they come.
    got_ = ws_.got_text() ? got_ + count : 0;
    arrived_ += count;
    const bool began = !in_message_;
    in_message_ = !ws_.is_message_done();
    if (in_message_) {
      // A message must move by a piece within the stall limit: a peer that trickles a large
      // message holds its memory as surely as one that stops.
      if (began || arrived_ >= mark_ + kPiece) moved();
      watch();
      return do_read();
    }
    if (!ws_.got_text()) return do_read();
    // A bridge that is settling takes no further requests.
    if (settling_->load(std::memory_order_relaxed)) return drop();
    answer(take_message());
  }

  void moved() {
    last_move_ = Clock::now();
    mark_ = arrived_;
  }

  std::string take_message() {
    std::string text;
    if (buffer_.capacity() < kLargeBuffer) {
      text.assign(buffer_.data(), got_);
    } else {
      buffer_.resize(got_);
      text = std::move(buffer_);
      release(buffer_);
    }
    got_ = 0;
    return text;
  }

  void answer(std::string text) {
    routed_ = route_request(std::move(text));
    // The text stays until it is answered; the rest of a large share goes back at once.
    const std::size_t keep = std::max(kBaseShare, routed_.text.size());
    if (share() > keep) {
      budget_->give(share() - keep);
      taken_ = keep - kBaseShare;
    }
    if (routed_.file_work) {
      // File work blocks; it runs on a thread of its own while this connection reads nothing
      // further.
      file_work_.post([self = shared_from_this(), routed = std::move(routed_)]() mutable {
        std::string reply = answer_request(std::move(routed));
        net::post(self->ws_.get_executor(), [self, reply = std::move(reply)]() mutable {
          self->reply_ = std::move(reply);
          self->send(self->reply_);
        });
      });
      return;
    }
    if (routed_.pieces) {
      std::optional<ReplyPieces> pieces;
      try {
        const json::ValueText data{
            std::string_view(routed_.text).substr(routed_.data_offset, routed_.data_size)};
        pieces = routed_.pieces(routed_.type, routed_.prefix, data);
      } catch (const std::exception&) {
        pieces.reset();
      }
      if (!pieces) return send(routed_.text);
      producer_ = std::move(*pieces);
      reply_.clear();
      return send({});
    }
    if (!routed_.handler) return send(routed_.text);
    // Answered into the connection's one reply string, whose memory serves every request.
    answer_request(routed_, reply_);
    send(reply_);
  }

  // Sends `text`, and then what `producer_` makes, as one text message in frames of at most
  // `kPiece` bytes; the next part is made only when the last has been sent, so that a peer that
  // reads slowly or not at all holds about one frame here.
  void send(std::string_view text) {
    writing_ = true;
    last_move_ = Clock::now();
    // Unsent bytes of earlier replies are rare; if any, the peer taking them counts as moving.
    watched_taken_ = ws_.next_layer().bytes_written();
    watch();
    pending_ = text;
    ws_.text(true);
    send_piece();
  }

  void send_piece() {
    if (producer_ && !produced_all_ && pending_.size() < kPiece) {
      reply_.erase(0, reply_.size() - pending_.size());
      try {
        produced_all_ = producer_(reply_, kPiece - reply_.size());
      } catch (const std::exception&) {
        // Part of the message has gone out: it cannot be ended properly nor echoed.
        return drop();
      }
      pending_ = reply_;
    }
    const std::size_t size = std::min(kPiece, pending_.size());
    const bool fin = size == pending_.size() && (!producer_ || produced_all_);
    const net::const_buffer piece(pending_.data(), size);
    pending_.remove_prefix(size);
    ws_.async_write_some(fin, piece,
                         [self = shared_from_this(), fin](beast::error_code ec, std::size_t) {
                           self->on_write(ec, fin);
                         });
  }

  // A failed send is not reported; the next read finds out whether the connection still works.
  void on_write(beast::error_code ec, bool fin) {
    last_move_ = Clock::now();
    if (!ec && !fin) return send_piece();
    writing_ = false;
    producer_ = nullptr;
    produced_all_ = false;
    pending_ = {};
    bool large = routed_.text.capacity() >= kLargeBuffer;
    release(routed_.text);
    routed_ = RoutedRequest();
    if (reply_.capacity() >= kLargeBuffer) {
      release(reply_);
      large = true;
    }
    if (taken_ > 0) {
      budget_->give(taken_);
      taken_ = 0;
    }
    // glibc keeps large freed blocks in its arenas otherwise.
    if (large) ::malloc_trim(0);
    do_read();
  }

  // One timer serves every watch: it is set for the time by which the connection must have moved
  // again, and sooner while it waits for its share.
  void watch() {
    auto when = last_move_ + stall_timeout_;
    if (paused_) when = std::min(when, Clock::now() + std::min(kWaitingCheck, stall_timeout_));
    if (watch_set_ && watch_until_ <= when) return;
    watch_set_ = true;
    watch_until_ = when;
    deadline_.expires_at(when);
    deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->watch_set_ = false;
        self->on_watch();
      }
    });
  }

  // A message begun and never finished, or a reply the peer does not take, would hold its
  // memory for good. When neither has moved for the whole time, the connection is closed at
  // once, without sending what is left, so that the system frees the socket's buffers too.
  void on_watch() {
    if (!socket().is_open() || (!in_message_ && !writing_)) return;
    const auto now = Clock::now();
    const int fd = socket().native_handle();
    if (paused_) {
      if (peer_has_gone(fd)) return drop();
      waited(fd, now);
    } else if (writing_) {
      // Every byte the peer takes is progress, however large the frame still on its way.
      const std::uint64_t acknowledged =
          ws_.next_layer().bytes_written() - unacknowledged_bytes(fd);
      // Asked a moment later, the peer's count may already include bytes acknowledged since.
      const std::uint64_t taken =
          acknowledged - std::min<std::uint64_t>(acknowledged, peer_unread(socket()));
      if (taken != watched_taken_) last_move_ = now;
      watched_taken_ = taken;
    }
    if (now - last_move_ >= stall_timeout_) return drop();
    watch();
  }

  void drop() {
    beast::error_code ignored;
    socket().set_option(net::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
    // A connection waiting for its share is kept by its place in the queue, which goes too.
    if (paused_) budget_->cancel(ticket_);
  }

  websocket::stream<ConnectionStream> ws_;
  net::steady_timer deadline_;
  const std::chrono::milliseconds handshake_timeout_;
  const std::chrono::milliseconds stall_timeout_;
  bool handshake_done_ = false;
  bool handshake_timed_out_ = false;
  beast::flat_buffer handshake_buffer_{kMaxHandshake};
  http::request_parser<http::empty_body> parser_;
  std::optional<http::response<http::string_body>> refusal_;
  std::string refused_origin_;

  // Reading: what the connection took of the bridge's memory for messages beside its own share,
  // and the message so far.
  std::size_t taken_ = 0;
  std::size_t large_share_ = 0;
  bool paused_ = false;
  MessageBudget::Ticket ticket_ = 0;
  bool in_message_ = false;
  std::uint64_t arrived_ = 0;  // every message's bytes read
  std::uint64_t mark_ = 0;     // `arrived_` when the message last moved
  std::string buffer_;
  std::size_t got_ = 0;

  // Answering.
  RoutedRequest routed_;
  std::string reply_;
  ReplyPieces producer_;
  bool produced_all_ = false;
  std::string_view pending_;
  bool writing_ = false;

  // Watching for a peer that has stopped.
  Clock::time_point last_move_;
  bool watch_set_ = false;
  Clock::time_point watch_until_;
  std::uint64_t watched_taken_ = 0;

  FileWorkers& file_work_;
  std::shared_ptr<MessageBudget> budget_;
  std::shared_ptr<const std::atomic<bool>> settling_;
  ConnectionSlot slot_;
};

// The budget for large messages: what the ceiling leaves beside every connection's own share,
// and never less than one message of the largest size.
std::shared_ptr<MessageBudget> make_budget(const Limits& limits) {
  const std::size_t largest =
      websocket::stream<tcp::socket>(net::system_executor()).read_message_max();
  const std::size_t reserved = limits.max_connections * kBaseShare;
  return std::make_shared<MessageBudget>(std::max(limits.message_memory, reserved + largest + 1) -
                                         reserved);
}

}  // namespace

void handle_connection(tcp::socket socket, FileWorkers& file_work, const Limits& limits) {
  std::make_shared<Session>(std::move(socket), file_work, make_budget(limits),
                            std::make_shared<const std::atomic<bool>>(false), ConnectionSlot(),
                            limits)
      ->start();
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

  void accept_next() {
    net::io_context& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return on_accept_failed(ec);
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
      net::post(executor,
                [s = std::make_shared<tcp::socket>(std::move(socket)), work = file_work.get(),
                 budget = budget,
                 settled = std::shared_ptr<const std::atomic<bool>>(settling, &settling->settling),
                 slot = ConnectionSlot(live), limits = limits]() mutable {
                  std::make_shared<Session>(std::move(*s), *work, budget, std::move(settled),
                                            std::move(slot), limits)
                      ->start();
                });
      accept_next();
    });
  }

  // Running out of descriptors or memory passes as connections end: wait a moment and accept
  // again. A connection the peer dropped before it was taken costs nothing. Anything else, the
  // listener closed by `stop` included, ends the loop.
  void on_accept_failed(const beast::error_code& ec) {
    // A settled bridge stops listening but goes on answering until it is stopped.
    if (settling->settling) {
      refusals.stop();
      if (acceptor.is_open()) settled.emplace(acceptor_context.get_executor());
      return;
    }
    if (ec.category() != beast::system_category()) return refusals.stop();
    switch (ec.value()) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        backoff.expires_after(limits.accept_backoff);
        backoff.async_wait([this](beast::error_code waited) {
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
    beast::error_code ignored;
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
  // Messages and replies of a MiB and more come and go with their connections. glibc serves such
  // blocks from its arenas once a large block has been freed (its threshold for mapping them
  // grows), and keeps them there after they are freed, so that memory held for a moment stays
  // held; mapped, they are given back when freed.
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer));
  // The file work's threads come and go in bursts, and glibc would give each of them an arena of
  // its own, up to eight per core, keeping what is freed in each: a few shared arenas hold less
  // after a burst.
  ::mallopt(M_ARENA_MAX, kArenas);
#endif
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
  beast::error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  // As the runtime's listeners do by default: a restart must not wait for old connections
  // lingering in TIME_WAIT. A listener that holds the port still makes the bind fail.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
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
