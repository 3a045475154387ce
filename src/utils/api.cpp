/*
 * Reads the stored token and forms the strings that API calls and their failures use.
 */
#include "utils/api.h"

#include "login/identity.h"

namespace jorv::utils {

std::string stored_token_or_empty(const shell::AppHandle& app) {
  auto identity = login::read_user_identity(app);
  // A failed read and a stored empty token look alike to the caller.
  return identity ? identity->token : std::string();
}

std::string bearer_value(std::string_view token) { return "Bearer " + std::string(token); }

std::string status_error_code(long status) {
  if (status == 401) return "UNAUTHORIZED";
  if (status == 429) return "RATE_LIMITED";
  return "SERVER_ERROR";
}

}  // namespace jorv::utils
