#include "support/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "support/fs/descriptors.h"

namespace jorv::http {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using curl_easy_ptr = std::unique_ptr<CURL, CurlEasyDeleter>;
using curl_slist_ptr = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using curl_url_ptr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// curl makes its connections without close-on-exec: a program started during a request (a browser
// opened from the window) would hold the connection open after this one ends.
curl_socket_t open_connection_socket(void*, curlsocktype, curl_sockaddr* address) {
  auto fd = fs::open_socket(address->family, address->socktype, address->protocol);
  return fd ? fd->release() : CURL_SOCKET_BAD;
}

// curl_global_init is not thread-safe; it runs once before the first handle.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// What the callbacks gather during one transfer.
struct Transfer {
  Response response;
  long head_status = 0;
  bool head_complete = false;
  // Whether the body of a final reply is read: of every reply, and of one outside 200 to 299.
  bool read_body = true;
  bool read_failed_body = true;
  // The transfer was ended on purpose after such a head.
  bool stopped_after_head = false;
  const std::function<BodyUse(const Response&)>* on_head = nullptr;
  const std::function<std::expected<void, std::string>(std::string_view)>* on_body = nullptr;
  // The body goes to `on_body` instead of the reply.
  bool streaming = false;
  // The failure of `on_body` that ended the transfer.
  std::optional<std::string> sink_error{};
  // The ceiling of a body kept in the reply, and the text of crossing it.
  std::size_t max_body = kMaxBodyBytes;
  std::string over_limit_text{};
  // The final reply's announced length, unless the body arrives decoded from a content coding, and
  // what came so far.
  bool decoding = false;
  std::optional<std::uint64_t> announced{};
  std::uint64_t received = 0;
  std::string url{};
};

std::string with_url(std::string_view kind, std::string_view url, std::string_view cause) {
  std::string text(kind);
  text += " for url (";
  text += url;
  text += ")";
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return text;
}

bool is_interim_or_followed(const Transfer& transfer) {
  long status = transfer.head_status;
  return status < 200 ||
         (status >= 300 && status < 400 && transfer.response.header("Location").has_value());
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // A body longer than announced (a chunked one, whose length curl does not hold it to) is not the
  // reply its head describes.
  transfer->received += size * count;
  if (transfer->announced && transfer->received > *transfer->announced) {
    transfer->sink_error =
        with_url("request or response body error", transfer->url,
                 "the body is longer than the " + std::to_string(*transfer->announced) +
                     " bytes its head announced");
    return 0;
  }
  if (transfer->streaming) {
    if (auto written = (*transfer->on_body)(std::string_view(data, size * count)); !written) {
      transfer->sink_error = written.error();
      // Taking less than was given ends the transfer.
      return 0;
    }
    return size * count;
  }
  if (size * count > transfer->max_body - transfer->response.body.size()) {
    transfer->sink_error = transfer->over_limit_text;
    return 0;
  }
  transfer->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim reply or a redirect) replaces the one before.
    transfer->response.headers.clear();
    transfer->head_complete = false;
    transfer->head_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      transfer->head_status =
          std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    }
  } else if (line == "\r\n" || line == "\n") {
    transfer->head_complete = true;
    transfer->received = 0;
    transfer->announced.reset();
    // A decoded body is longer than the coded one that the length counts.
    const auto coding = transfer->response.header("Content-Encoding");
    if (!transfer->decoding || !coding || equals_ignoring_case(*coding, "identity")) {
      transfer->announced = announced_length(transfer->response);
    }
    long status = transfer->head_status;
    bool failed = status < 200 || status > 299;
    if (transfer->on_head != nullptr && *transfer->on_head && !is_interim_or_followed(*transfer)) {
      transfer->response.status = status;
      const BodyUse use = (*transfer->on_head)(transfer->response);
      if (use == BodyUse::kSkip) {
        transfer->stopped_after_head = true;
        return 0;
      }
      transfer->streaming = use == BodyUse::kStream && *transfer->on_body;
      return size * count;
    }
    if (!is_interim_or_followed(*transfer) &&
        (!transfer->read_body || (failed && !transfer->read_failed_body))) {
      // Returning short ends the transfer before any of the body is waited for.
      transfer->stopped_after_head = true;
      return 0;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.push_back(
        {trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  }
  return size * count;
}

// Checks that the address is an absolute http or https URL; gives its scheme.
std::expected<std::string, std::string> check_url(const std::string& url) {
  curl_url_ptr parsed(curl_url());
  if (!parsed) return std::unexpected("builder error: out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string("builder error: ") + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected(with_url("builder error", url, "URL has no scheme"));
  }
  std::string scheme_text(scheme);
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    return std::unexpected(with_url("builder error", url, "URL scheme is not allowed"));
  }
  return scheme_text;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> announced_length(const Response& head) {
  auto value = head.header("Content-Length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

Request bounded(Request request, const JsonLimits& limits) {
  request.connect_timeout = limits.connect;
  request.timeout = limits.total;
  request.max_body = limits.max_body;
  return request;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string decode_error_text(std::string_view cause) {
  return "error decoding response body: " + std::string(cause);
}

std::expected<Response, std::string> send(const Request& request) {
  ensure_curl_initialised();
  auto scheme = check_url(request.url);
  if (!scheme) return std::unexpected(scheme.error());

  // Headers are checked before anything else happens, so a bad value never reaches the wire.
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!is_valid_header_name(h.name)) {
      return std::unexpected(with_url("builder error", request.url, "invalid HTTP header name"));
    }
    if (!is_valid_header_value(h.value)) {
      return std::unexpected(
          with_url("builder error", request.url, "failed to parse header value"));
    }
    has_content_type = has_content_type || equals_ignoring_case(h.name, "Content-Type");
  }

  curl_easy_ptr handle(curl_easy_init());
  if (!handle) {
    return std::unexpected(with_url("builder error", request.url, "could not create HTTP client"));
  }

  curl_slist_ptr header_list;
  auto append_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) return false;
    (void)header_list.release();
    header_list.reset(grown);
    return true;
  };
  bool headers_ok = true;
  for (const auto& h : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    headers_ok =
        headers_ok && append_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No "Expect: 100-continue" pause, and no content type that the caller did not choose.
  headers_ok = headers_ok && append_header("Expect:");
  if (request.body && !has_content_type) headers_ok = headers_ok && append_header("Content-Type:");
  if (!headers_ok) {
    return std::unexpected(with_url("builder error", request.url, "out of memory"));
  }

  Transfer transfer;
  transfer.read_body = request.read_body;
  transfer.read_failed_body = request.read_failed_body;
  transfer.on_head = &request.on_head;
  transfer.on_body = &request.on_body;
  transfer.max_body = request.max_body;
  transfer.decoding = request.decode_content;
  transfer.url = request.url;
  transfer.over_limit_text = with_url("request or response body error", request.url,
                                      "the body is larger than " + size_text(request.max_body));
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_connection_socket);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request begun over TLS is never carried on in the clear: its bearer token is dropped on a
  // change of host, but what comes back would arrive unprotected.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, *scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  }
  if (request.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout->count()));
  }
  if (request.low_speed) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->time.count()));
  }
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.decode_content) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // curl reads the body from the request itself during the transfer, which outlives this block.
    std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (!request.body && request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (transfer.sink_error) return std::unexpected(std::move(*transfer.sink_error));
    std::string cause = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    if (transfer.stopped_after_head) {
      transfer.response.status = transfer.head_status;
      return std::move(transfer.response);
    }
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && is_interim_or_followed(transfer)) {
      return std::unexpected(with_url("error following redirect", request.url,
                                      "the https request was redirected to a non-https address"));
    }
    // A failure after the final reply's head arrived concerns the body.
    bool in_body = transfer.head_complete && !is_interim_or_followed(transfer);
    return std::unexpected(with_url(
        in_body ? "request or response body error" : "error sending request", request.url, cause));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace jorv::http
