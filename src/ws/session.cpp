#include "ws/session.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ws/connection_stream.h"
#include "ws/report.h"
#include "ws/socket_state.h"

namespace jorv::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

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

}  // namespace

std::shared_ptr<MessageBudget> make_budget(const Limits& limits) {
  const std::size_t largest =
      websocket::stream<tcp::socket>(net::system_executor()).read_message_max();
  const std::size_t reserved = limits.max_connections * kBaseShare;
  return std::make_shared<MessageBudget>(std::max(limits.message_memory, reserved + largest + 1) -
                                         reserved);
}

void start_session(tcp::socket socket, FileWorkers& file_work,
                   std::shared_ptr<MessageBudget> budget,
                   std::shared_ptr<const std::atomic<bool>> settling, ConnectionSlot slot,
                   const Limits& limits) {
  std::make_shared<Session>(std::move(socket), file_work, std::move(budget), std::move(settling),
                            std::move(slot), limits)
      ->start();
}

}  // namespace jorv::ws
