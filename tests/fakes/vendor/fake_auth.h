#pragma once
// A stand-in for the vendor's authentication service below "/auth" on a FakeVendor: one-time codes
// by e-mail (every code is `code`), sessions by bearer token, the display name and sign-out. No
// cookies. The page calls it from its own origin, so every answer carries open CORS headers and
// preflight requests are answered.
//
//   GET  /auth/get-session                    the session of the bearer token, or null
//   POST /auth/email-otp/send-verification-otp {"email"}: a code is "sent"
//   POST /auth/sign-in/email-otp               {"email", "otp"}: {"token", "user"}; three wrong
//                                              codes end the code with TOO_MANY_ATTEMPTS
//   POST /auth/update-user                     fields merged into the bearer's user
//   POST /auth/sign-out                        ends the bearer's session
//
// Thread safety: every member may be called from any thread.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fakes/vendor/fake_vendor.h"

namespace jorv::fakes {

class FakeAuth {
 public:
  // Installs the routes on `vendor`. The routes share the service's state, so they keep working
  // after this object is gone.
  explicit FakeAuth(FakeVendor& vendor, std::string code = "123456");

  // Signs a user in directly, as if a code had been entered; returns the session token.
  std::string sign_in(const std::string& email);
  // The user record of an e-mail address, if that user ever signed in.
  std::optional<nlohmann::json> user(const std::string& email) const;
  // Whether a token names a live session.
  bool has_session(const std::string& token) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace jorv::fakes
