/*
 * Submits a claim in one authenticated POST and sorts the outcome in a fixed order: exchange
 * failure, then HTTP status, then decoding. Only a success status gets its body decoded; the
 * earlier failures return at once as error text.
 */
#include "loyalty/loyalty.h"

#include "support/http/http.h"
#include "utils/api.h"

namespace jorv::loyalty {

std::string loyalty_body(const SubmitLoyaltyRequest& request) {
  // A free JSON object writes its keys in ascending order.
  return json::write_compact(nlohmann::json{{"orderNumber", request.orderNumber},
                                            {"orderName", request.orderName},
                                            {"email", request.email}});
}

std::expected<SubmitLoyaltyResponse, std::string> submit_loyalty(
    const shell::AppHandle& app, std::string_view configured_base,
    const SubmitLoyaltyRequest& request, const http::JsonLimits& limits) {
  std::string url = utils::base_address(configured_base) + "/api/v1/loyalty";
  // An empty token does not end the call here; the request is still sent, and the service's status
  // decides the result.
  std::string token = utils::stored_token_or_empty(app);
  auto reply = http::send(http::bounded({.method = "POST",
                                         .url = url,
                                         .headers = {{"Authorization", utils::bearer_value(token)},
                                                     {"Content-Type", "application/json"}},
                                         .body = loyalty_body(request),
                                         .read_failed_body = false},
                                        limits));
  if (!reply) return std::unexpected(reply.error());
  // Must come before decoding: the request sets `read_failed_body` to false, so a failed reply is
  // judged by its status alone.
  if (!utils::is_success_status(reply->status)) {
    return std::unexpected(utils::status_error_code(reply->status));
  }
  // A decoded reply may still carry `error`, which is passed on as a value.
  auto decoded = json::read<SubmitLoyaltyResponse>(reply->body);
  if (!decoded) return std::unexpected(http::decode_error_text(decoded.error()));
  return decoded;
}

}  // namespace jorv::loyalty
