#include "shell/updater/fetch.h"

#include <curl/curl.h>

#include <memory>

#include "support/http/http.h"

namespace jorv::shell::updater {

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using curl_easy_ptr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  const FetchProgress* progress = nullptr;
  bool started = false;
  std::uint64_t max_bytes = 0;
  bool over_limit = false;
};

// At the end of the final reply's head, refuses a body whose announced length is over the limit,
// so that nothing of it is held.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const bool head_ends =
      (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!head_ends || t->max_bytes == 0) return n;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // The heads of redirects and interim replies announce bodies that are not the download.
  if (status < 200 || status > 299) return n;
  curl_off_t length = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<std::uint64_t>(length) > t->max_bytes) {
    t->over_limit = true;
    return 0;
  }
  return n;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Counted after content decoding, so a small compressed body cannot grow past the limit.
  if (t->max_bytes != 0 && t->body.size() + n > t->max_bytes) {
    t->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->progress != nullptr) {
    if (!t->started) {
      t->started = true;
      curl_off_t length = -1;
      curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (t->progress->started) {
        t->progress->started(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
      }
    }
    if (t->progress->chunk) t->progress->chunk(n);
  }
  t->body.append(data, n);
  return n;
}

bool global_init() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

std::string over_limit_text(std::uint64_t max_bytes) {
  return "the download is larger than " + http::size_text(max_bytes);
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

std::expected<std::string, std::string> fetch(const std::string& url, const FetchOptions& options,
                                              const FetchProgress* progress) {
  if (!is_https(url)) {
    return std::unexpected("the updater only fetches over https: " + url);
  }
  if (!global_init()) return std::unexpected(std::string("the HTTP client could not start"));
  curl_easy_ptr handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("the HTTP client could not start"));
  CURL* h = handle.get();

  Transfer transfer{h, {}, progress, false, options.max_bytes, false};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "JorvStudio-updater");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  // A server that stops answering must not hold a check open for ever: the page joins a running
  // check instead of starting another.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);

  CURLcode rc = curl_easy_perform(h);
  if (transfer.over_limit) return std::unexpected(over_limit_text(options.max_bytes));
  if (rc != CURLE_OK) {
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return std::unexpected("error sending request for url (" + url + "): " + text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return std::unexpected("the update server answered with status " + std::to_string(status));
  }
  return std::move(transfer.body);
}

std::string build_ca_file() { return JORV_UPDATER_EXTRA_CA; }

}  // namespace jorv::shell::updater
