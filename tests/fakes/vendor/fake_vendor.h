#pragma once
// A scriptable stand-in for the vendor's API on 127.0.0.1, for tests and the end-to-end runs.
//
// Each route answers one method and target with a scripted reply: status, headers, body, a delay
// before the head, or a misbehaviour (connection dropped before any reply, dropped in the middle
// of the body, or never answered until the server stops). Every request is recorded. Plain HTTP,
// or HTTPS with a certificate and key in PEM files.
//
// Thread safety: every member may be called from any thread while the server runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace jorv::fakes {

enum class Action {
  kReply,          // the scripted reply
  kDrop,           // close the connection after reading the request, without any reply
  kDropAfterHead,  // send the head and part of the body, then close
  kStall,          // never answer; the connection stays open until the server stops
  // Send the head and half the body, then nothing until the server stops.
  kStallAfterHead,
  // Send the head without a length, then `body` over and over without end, `piece_bytes` at a
  // time with `piece_pause` between pieces, until the client leaves or the server stops. With a
  // pause it is a drip; without one, an endless body.
  kEndless,
};

struct RecordedRequest;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Waited before the head is sent.
  std::chrono::milliseconds delay{0};
  Action action = Action::kReply;
  // Pacing of kEndless.
  std::size_t piece_bytes = 16384;
  std::chrono::milliseconds piece_pause{0};
  // When set (with kReply), called once all of the body but its last byte is sent; the last byte
  // follows when it returns. Lets a test hold a download open at a moment it chooses.
  std::function<void()> before_last_byte{};
  // When set, the reply is computed from each request instead (for stateful services such as
  // the authentication service); the fields above are then ignored.
  std::function<Reply(const RecordedRequest&)> respond{};
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path with the query, as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head;  // the request line and header lines as received, CRLF-separated

  // First value of a header by name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class FakeVendor {
 public:
  // Listens on 127.0.0.1 at `port` (0 picks a free one). Throws std::runtime_error when the port
  // cannot be bound or the TLS files cannot be loaded.
  explicit FakeVendor(std::optional<TlsFiles> tls = std::nullopt, std::uint16_t port = 0);
  // Stops the server; stalled and delayed requests are cut off.
  ~FakeVendor();
  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  // Sets the reply for a method and target. A target with a "?" must match the request's path
  // and query exactly; one without matches the path whatever the query. A later route for the
  // same method and target replaces the earlier one. Unrouted requests get 404 with an empty body.
  void route(std::string method, std::string target, Reply reply);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string base_url() const;

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Requests that have reached the server but not yet been answered.
  std::size_t open_requests() const;

  // Stops listening and cuts off every connection; waits for the connection threads to end.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// Writes a fresh self-signed certificate for 127.0.0.1 and its key into `dir` (cert.pem,
// key.pem). Throws std::runtime_error on failure.
TlsFiles write_self_signed_certificate(const std::filesystem::path& dir);

}  // namespace jorv::fakes
