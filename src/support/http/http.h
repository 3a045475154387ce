#pragma once
// A small HTTP(S) client over libcurl: one fresh handle per call (nothing shared between calls),
// TLS checked against the system's certificates, no time-out unless the caller sets one, the
// whole reply body in memory.
//
// Failures are readable texts: the kind of failure ("builder error", "error sending request",
// "request or response body error"), " for url (<URL>)" where it concerns an address, then ": "
// and the cause.
//
// Thread safety: `send` may be called from any number of threads at once.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::http {

struct Header {
  std::string name;
  std::string value;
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
};

struct Response {
  long status = 0;
  // The headers of the final reply in arrival order.
  std::vector<Header> headers{};
  std::string body{};

  // The first value of the header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and waits for the whole reply. Any status is a reply; only transport, body
// and build failures fail. A header value holding a byte that HTTP forbids (a control character
// other than tab, such as CR, LF or NUL) fails with a "builder error" before anything is sent.
std::expected<Response, std::string> send(const Request& request);

// True when `value` may be sent as a header value.
bool is_valid_header_value(std::string_view value);

// "error decoding response body: <cause>", the failure of a body that does not fit its record.
std::string decode_error_text(std::string_view cause);

}  // namespace jorv::http
