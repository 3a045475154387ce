#pragma once
// The one-time-code relay: the caller's record goes out as a JSON body, and the service's JSON
// reply comes back as a fixed record whatever its status. No bearer token is sent and nothing is
// stored.
//
// Thread safety: no state; callable from any thread. Blocks until the exchange ends, within the
// bounds of `http::JsonLimits`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "build_settings.h"
#include "support/http/http.h"
#include "support/json/json.h"

namespace jorv::login {

struct SendOtpRequest {
  std::string email;
};

struct VerifyOtpRequest {
  std::string email;
  std::string otp;
};

struct SendOtpResponse {
  bool success = false;
  std::optional<std::string> code{};
};

struct VerifyOtpResponse {
  bool success = false;
  std::optional<std::string> token{};
  std::optional<std::string> userId{};
  std::optional<std::string> email{};
  std::optional<std::string> code{};
};

// POST to the API root + "/login/sendOTP" of `configured_base`.
std::expected<SendOtpResponse, std::string> send_otp(std::string_view configured_base,
                                                     const SendOtpRequest& request,
                                                     const http::JsonLimits& limits = {});
// POST to the API root + "/login/verifyOTP" of `configured_base`.
std::expected<VerifyOtpResponse, std::string> verify_otp(std::string_view configured_base,
                                                         const VerifyOtpRequest& request,
                                                         const http::JsonLimits& limits = {});

inline std::expected<SendOtpResponse, std::string> send_otp_command(const SendOtpRequest& request) {
  return send_otp(build_settings::kApiBaseUrl, request);
}
inline std::expected<VerifyOtpResponse, std::string> verify_otp_command(
    const VerifyOtpRequest& request) {
  return verify_otp(build_settings::kApiBaseUrl, request);
}

}  // namespace jorv::login

template <>
struct jorv::json::Record<jorv::login::SendOtpRequest> {
  static constexpr std::string_view name = "struct SendOtpRequest";
  static constexpr std::string_view positional = "struct SendOtpRequest with 1 element";
  static constexpr auto fields = std::tuple{field("email", &jorv::login::SendOtpRequest::email)};
};

template <>
struct jorv::json::Record<jorv::login::VerifyOtpRequest> {
  static constexpr std::string_view name = "struct VerifyOtpRequest";
  static constexpr std::string_view positional = "struct VerifyOtpRequest with 2 elements";
  static constexpr auto fields = std::tuple{field("email", &jorv::login::VerifyOtpRequest::email),
                                            field("otp", &jorv::login::VerifyOtpRequest::otp)};
};

template <>
struct jorv::json::Record<jorv::login::SendOtpResponse> {
  static constexpr std::string_view name = "struct SendOtpResponse";
  static constexpr std::string_view positional = "struct SendOtpResponse with 2 elements";
  static constexpr auto fields =
      std::tuple{field("success", &jorv::login::SendOtpResponse::success),
                 field("code", &jorv::login::SendOtpResponse::code)};
};

template <>
struct jorv::json::Record<jorv::login::VerifyOtpResponse> {
  static constexpr std::string_view name = "struct VerifyOtpResponse";
  static constexpr std::string_view positional = "struct VerifyOtpResponse with 5 elements";
  static constexpr auto fields =
      std::tuple{field("success", &jorv::login::VerifyOtpResponse::success),
                 field("token", &jorv::login::VerifyOtpResponse::token),
                 field("userId", &jorv::login::VerifyOtpResponse::userId),
                 field("email", &jorv::login::VerifyOtpResponse::email),
                 field("code", &jorv::login::VerifyOtpResponse::code)};
};
