/*
 * Downloads one https address into memory, streaming the body through two callbacks that enforce
 * the size ceiling and report progress. The head callback decides whether the body is wanted at
 * all, and the body callback checks each piece before keeping it. Only after the transfer are the
 * outcomes sorted into an error text or the body.
 */
#include "shell/updater/fetch.h"

#include <cctype>

namespace jorv::shell::updater {

// Used for a refusal by announced length and for one during the transfer, so both read the same.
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
  http::Request request;
  request.url = url;
  request.headers.push_back({"User-Agent", "JorvStudio-updater"});
  // A server may compress what it sends; the signature covers the decoded bytes, and the ceiling
  // counts them, so that a small compressed body cannot grow past it.
  request.decode_content = true;
  if (!options.ca_file.empty()) request.ca_file = options.ca_file;
  if (options.timeout.count() > 0) request.timeout = options.timeout;
  request.connect_timeout = options.connect_timeout;
  request.low_speed = options.low_speed;

  std::string body;
  // Skipping a body carries no reason with it, so this flag remembers that the ceiling was the
  // cause.
  bool over_limit = false;
  request.on_head = [&](const http::Response& head) {
    // The body of an error reply is not wanted; its status is reported after the transfer.
    if (head.status < 200 || head.status > 299) return http::BodyUse::kSkip;
    const auto length = http::announced_length(head);
    // A body announced over the ceiling is refused before any of it arrives.
    if (options.max_bytes != 0 && length && *length > options.max_bytes) {
      over_limit = true;
      return http::BodyUse::kSkip;
    }
    if (progress != nullptr && progress->started) progress->started(length);
    return http::BodyUse::kStream;
  };
  request.on_body = [&](std::string_view piece) -> std::expected<void, std::string> {
    // Compares with the room left instead of adding, which could overflow. With a ceiling of 10
    // and 8 bytes held, a piece of 3 exceeds the remaining 2 and fails. The subtraction cannot
    // wrap, since `body` never grows past the ceiling.
    if (options.max_bytes != 0 && piece.size() > options.max_bytes - body.size()) {
      return std::unexpected(over_limit_text(options.max_bytes));
    }
    if (progress != nullptr && progress->chunk) progress->chunk(piece.size());
    body.append(piece);
    return {};
  };

  auto reply = http::send(request);
  // Checked first, because a skipped body may still leave a 2xx reply, which would otherwise
  // return an empty body as success.
  if (over_limit) return std::unexpected(over_limit_text(options.max_bytes));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected("the update server answered with status " +
                           std::to_string(reply->status));
  }
  return body;
}

std::string build_ca_file() { return JORV_UPDATER_EXTRA_CA; }

}  // namespace jorv::shell::updater
