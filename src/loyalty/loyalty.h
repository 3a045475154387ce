#pragma once
// The loyalty-discount claim: the details of an earlier order go to the vendor's API, and its
// answer comes back as read. The native side judges neither.
//
// Thread safety: no state; callable from any thread. Blocks until the exchange ends, within the
// bounds of `http::JsonLimits`.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "build_settings.h"
#include "shell/app_handle.h"
#include "support/http/http.h"
#include "support/json/json.h"

namespace jorv::loyalty {

struct SubmitLoyaltyRequest {
  std::string orderNumber;
  std::string orderName;
  std::string email;
};

struct SubmitLoyaltyResponse {
  std::optional<nlohmann::json> data{};
  std::optional<std::string> error{};
};

// The body sent to the service: compact, keys in sorted order (email, orderName, orderNumber).
std::string loyalty_body(const SubmitLoyaltyRequest& request);

// POST to `configured_base` + "/api/v1/loyalty" with the stored bearer token. Fails with
// "UNAUTHORIZED", "RATE_LIMITED", "SERVER_ERROR" or the HTTP client's error text.
std::expected<SubmitLoyaltyResponse, std::string> submit_loyalty(
    const shell::AppHandle& app, std::string_view configured_base,
    const SubmitLoyaltyRequest& request, const http::JsonLimits& limits = {});

inline std::expected<SubmitLoyaltyResponse, std::string> submit_loyalty_command(
    const shell::AppHandle& app, const SubmitLoyaltyRequest& request) {
  return submit_loyalty(app, build_settings::kApiBaseUrl, request);
}

}  // namespace jorv::loyalty

template <>
struct jorv::json::Record<jorv::loyalty::SubmitLoyaltyRequest> {
  static constexpr std::string_view name = "struct SubmitLoyaltyRequest";
  static constexpr std::string_view positional = "struct SubmitLoyaltyRequest with 3 elements";
  static constexpr auto fields =
      std::tuple{field("orderNumber", &jorv::loyalty::SubmitLoyaltyRequest::orderNumber),
                 field("orderName", &jorv::loyalty::SubmitLoyaltyRequest::orderName),
                 field("email", &jorv::loyalty::SubmitLoyaltyRequest::email)};
};

template <>
struct jorv::json::Record<jorv::loyalty::SubmitLoyaltyResponse> {
  static constexpr std::string_view name = "struct SubmitLoyaltyResponse";
  static constexpr std::string_view positional = "struct SubmitLoyaltyResponse with 2 elements";
  static constexpr auto fields =
      std::tuple{field("data", &jorv::loyalty::SubmitLoyaltyResponse::data),
                 field("error", &jorv::loyalty::SubmitLoyaltyResponse::error)};
};
