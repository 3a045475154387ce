/*
 * Probes the server with one GET whose body is not read.
 */
#include "utils/health.h"

#include <chrono>

#include "support/http/http.h"
#include "utils/api.h"

namespace jorv::utils {

ServerHealth check_server_health(std::string_view configured_base) {
  using namespace std::chrono_literals;
  auto reply = http::send({.method = "GET",
                           .url = base_address(configured_base) + "/",
                           .timeout = 5s,
                           .read_body = false});
  if (!reply) return {.serverUp = false, .error = reply.error()};
  // A 503 gives `serverUp` false without an error, which tells it from a request that got no
  // reply.
  return {.serverUp = is_success_status(reply->status), .error = std::nullopt};
}

}  // namespace jorv::utils
