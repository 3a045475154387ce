#pragma once
// The conventions of every native call to the vendor's API: the base address, the API root, the
// bearer token, the mapping of failed statuses to service error codes and the reply envelope.
//
// Thread safety: no state; callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "build_settings.h"
#include "shell/app_handle.h"
#include "support/json/json.h"

namespace jorv::utils {

// The configured base address without its trailing "/" characters (worked out on every call).
inline std::string base_address(std::string_view configured = build_settings::kApiBaseUrl) {
  while (!configured.empty() && configured.back() == '/') configured.remove_suffix(1);
  return std::string(configured);
}

// The base address followed by "/api/v1".
inline std::string api_root(std::string_view configured = build_settings::kApiBaseUrl) {
  return base_address(configured) + "/api/v1";
}

// The token of the stored identity, read afresh; the empty string when none can be read.
std::string stored_token_or_empty(const shell::AppHandle& app);

// "Bearer " followed by the token (also when the token is empty).
std::string bearer_value(std::string_view token);

// The service error code for a status outside 200 to 299: "UNAUTHORIZED" (401), "RATE_LIMITED"
// (429) or "SERVER_ERROR".
std::string status_error_code(long status);

// True for a status within 200 to 299.
constexpr bool is_success_status(long status) { return status >= 200 && status <= 299; }

// The reply envelope of the vendor's API.
template <class T>
struct ApiResponse {
  std::optional<T> data{};
  std::optional<std::string> error{};
};

}  // namespace jorv::utils

template <class T>
struct jorv::json::Record<jorv::utils::ApiResponse<T>> {
  static constexpr std::string_view name = "struct ApiResponse";
  static constexpr std::string_view positional = "struct ApiResponse with 2 elements";
  static constexpr auto fields = std::tuple{field("data", &jorv::utils::ApiResponse<T>::data),
                                            field("error", &jorv::utils::ApiResponse<T>::error)};
};
