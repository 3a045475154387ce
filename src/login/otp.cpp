/*
 * Both calls share one path: encode the record, POST it, decode the reply. They differ only in URL
 * path and record types. An error string means the exchange or the decoding failed; a refusal by
 * the service arrives as an ordinary value, so callers must check `success` too.
 */
#include "login/otp.h"

#include "support/http/http.h"
#include "utils/api.h"

namespace jorv::login {
namespace {

// One exchange: the record as a JSON body, the reply body read as `Reply` whatever the status.
template <class Reply, class Request>
std::expected<Reply, std::string> relay(std::string_view configured_base, std::string_view path,
                                        const Request& request, const http::JsonLimits& limits) {
  auto reply =
      http::send(http::bounded({.method = "POST",
                                .url = utils::api_root(configured_base) + std::string(path),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = json::write_compact(request)},
                               limits));
  if (!reply) return std::unexpected(reply.error());
  // The status is deliberately not consulted: a 400 whose body fits `Reply` is returned as a
  // value, while a 502 carrying an HTML page ends in the decode error below.
  auto decoded = json::read<Reply>(reply->body);
  if (!decoded) return std::unexpected(http::decode_error_text(decoded.error()));
  return decoded;
}

}  // namespace

std::expected<SendOtpResponse, std::string> send_otp(std::string_view configured_base,
                                                     const SendOtpRequest& request,
                                                     const http::JsonLimits& limits) {
  return relay<SendOtpResponse>(configured_base, "/login/sendOTP", request, limits);
}

std::expected<VerifyOtpResponse, std::string> verify_otp(std::string_view configured_base,
                                                         const VerifyOtpRequest& request,
                                                         const http::JsonLimits& limits) {
  return relay<VerifyOtpResponse>(configured_base, "/login/verifyOTP", request, limits);
}

}  // namespace jorv::login
