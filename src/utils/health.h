#pragma once
// The server health check that the page polls.
//
// Thread safety: no state; callable from any thread. Blocks for up to five seconds.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "build_settings.h"
#include "support/json/json.h"

namespace jorv::utils {

struct ServerHealth {
  bool serverUp = false;
  // The HTTP client's error text when no reply came.
  std::optional<std::string> error{};
};

// GET on the base address followed by "/", bounded to five seconds for the whole request. Any
// reply counts as an answer; `serverUp` says whether its status was within 200 to 299.
ServerHealth check_server_health(std::string_view configured_base);

// The health check of the configured vendor API; never fails.
inline ServerHealth check_server_health_command() {
  return check_server_health(build_settings::kApiBaseUrl);
}

}  // namespace jorv::utils

template <>
struct jorv::json::Record<jorv::utils::ServerHealth> {
  static constexpr std::string_view name = "struct ServerHealth";
  static constexpr std::string_view positional = "struct ServerHealth with 2 elements";
  static constexpr auto fields = std::tuple{field("serverUp", &jorv::utils::ServerHealth::serverUp),
                                            field("error", &jorv::utils::ServerHealth::error)};
};
