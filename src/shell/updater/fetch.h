#pragma once
// HTTPS GET for the updater through the program's HTTP client: whole body in memory, progress as
// it arrives. Only https is spoken, also after redirects.
//
// Thread safety: each call is independent; callable from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "support/http/http.h"

namespace jorv::shell::updater {

struct FetchOptions {
  // A certificate bundle to trust instead of the system's (tests use a self-signed one).
  std::string ca_file;
  // Whole-transfer limit; zero for none.
  std::chrono::milliseconds timeout{0};
  // Limit on making the connection.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Largest body accepted, counted after content decoding; 0 for none. A larger announced length
  // ends the transfer before the body, a larger body as soon as it crosses the limit.
  std::uint64_t max_bytes = 0;
  // A transfer slower than this gives up: the floor every download of the program keeps.
  http::LowSpeedLimit low_speed{};
};

// Called once with the announced length (if any) when the reply's head is in, then per chunk.
struct FetchProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
};

// The body of a 2xx reply; fails with the transfer's error text, with
// "the update server answered with status N" or with `over_limit_text`.
std::expected<std::string, std::string> fetch(const std::string& url, const FetchOptions& options,
                                              const FetchProgress* progress = nullptr);

// The certificate bundle this build trusts in place of the system's: empty in a normal build; a
// test build of the whole program names its loopback update server's authority.
std::string build_ca_file();

// "the download is larger than 256 MiB": the failure of a body over `max_bytes`.
std::string over_limit_text(std::uint64_t max_bytes);

// True for an address this updater may fetch from.
bool is_https(std::string_view url);

}  // namespace jorv::shell::updater
