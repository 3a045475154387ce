#pragma once
// A small HTTP(S) client over libcurl: one fresh handle per call (nothing shared between calls),
// TLS checked against the system's certificates, no time-out unless the caller sets one, the
// reply body in memory up to a ceiling unless the caller streams it elsewhere
// (`Request::on_head`).
//
// Failures are readable texts: the kind of failure ("builder error", "error sending request",
// "request or response body error"), " for url (<URL>)" where it concerns an address, then ": "
// and the cause.
//
// Thread safety: `send` may be called from any number of threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response;

// What becomes of the body of the final reply, chosen from its head (`Request::on_head`).
enum class BodyUse {
  kRead,    // kept whole in the reply
  kSkip,    // not waited for: the reply is returned at once without it
  kStream,  // handed piece by piece to `Request::on_body`, never held whole
};

// Gives up on a transfer when fewer than `bytes_per_second` arrive during `time` (whole seconds).
// A trickle just above a floor of a byte or two would hold a download open for ever.
struct LowSpeedLimit {
  long bytes_per_second = 1024;
  std::chrono::seconds time{60};
};

// The largest reply body kept in memory (`BodyUse::kRead`), unless the request names another.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// The bounds of a request whose reply is read whole as JSON: the vendor API's calls and the update
// manifest. Tests shorten them.
struct JsonLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds total{std::chrono::seconds(60)};
  std::size_t max_body = kMaxBodyBytes;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent as given, nothing else of the program's own (no user agent).
  std::vector<Header> headers{};
  // Sent as the request body when present.
  std::optional<std::string> body{};
  // Bound on the whole request, from connecting to the last byte of the body.
  std::optional<std::chrono::milliseconds> timeout{};
  // Certificate authorities to trust instead of the system's (tests with a self-signed server).
  std::optional<std::filesystem::path> ca_file{};
  // When false, a final reply whose status is outside 200 to 299 is returned with its status
  // and headers as soon as its head arrives; its body is neither waited for nor read.
  bool read_failed_body = true;
  // When false, every final reply is returned as soon as its head arrives, without its body.
  bool read_body = true;
  // When set, asked once the head of the final reply is in (status and headers filled, body
  // empty); its answer takes the place of `read_body` and `read_failed_body`.
  std::function<BodyUse(const Response& head)> on_head{};
  // Receives the body piece by piece when `on_head` chose kStream. A failure ends the transfer,
  // and its text is the failure of `send`, unchanged.
  std::function<std::expected<void, std::string>(std::string_view piece)> on_body{};
  // Bound on making the connection.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Bound on a transfer that stalls, at any point after the request is sent.
  std::optional<LowSpeedLimit> low_speed{};
  // Bound on a body kept in memory; a longer one fails the request as soon as it crosses it.
  // Bodies handed to `on_body` are not counted.
  std::size_t max_body = kMaxBodyBytes;
  // Asks for any content coding the client knows and hands on the decoded body. Ceilings then
  // count decoded bytes, and the announced length of a coded body is not checked.
  bool decode_content = false;
};

// The request with the time-outs and the body ceiling of `limits`.
Request bounded(Request request, const JsonLimits& limits);

struct Response {
  long status = 0;
  // The headers of the final reply in arrival order.
  std::vector<Header> headers{};
  std::string body{};

  // The first value of the header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// The length the head announces in its Content-Length, when that reads as a number.
std::optional<std::uint64_t> announced_length(const Response& head);

// Sends the request and waits for the whole reply. Any status is a reply; only transport, body
// and build failures fail. Redirects are followed, but one that starts on https stays on https. A
// body that runs past the length its head announced fails as soon as it does. A
// header value holding a byte that HTTP forbids (a control character other than tab, such as CR, LF
// or NUL) fails with a "builder error" before anything is sent.
std::expected<Response, std::string> send(const Request& request);

// True when `value` may be sent as a header value.
bool is_valid_header_value(std::string_view value);

// "error decoding response body: <cause>", the failure of a body that does not fit its record.
std::string decode_error_text(std::string_view cause);

// "16 MiB" for a whole number of MiB, else "1000 bytes": how body ceilings are named in texts.
std::string size_text(std::uint64_t bytes);

}  // namespace jorv::http
