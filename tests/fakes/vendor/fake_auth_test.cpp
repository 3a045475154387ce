/*
 * Drives the fake authentication service over real HTTP requests. The tests send them through
 * `call`, which turns each reply into a status and parsed JSON, and compare some results with what
 * FakeAuth reports directly. They cover a full sign-in and sign-out, the limit on wrong codes, and
 * a scenario whose own route replaces one of the service's.
 */
#include "fakes/vendor/fake_auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fakes/vendor/scenario.h"
#include "support/http/http.h"

namespace jorv::fakes {
namespace {

using nlohmann::json;

struct Answer {
  long status;
  json body;
  http::Response raw;
};

// A null body sends neither body nor content type, so a test that wants an empty JSON object must
// pass json::object(). An empty token leaves out the Authorization header.
Answer call(const FakeVendor& vendor, const std::string& method, const std::string& path,
            const json& body = nullptr, const std::string& token = "") {
  http::Request request{.method = method, .url = vendor.base_url() + "/auth" + path};
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
  if (!body.is_null()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body.dump();
  }
  auto reply = http::send(request);
  EXPECT_TRUE(reply.has_value()) << reply.error();
  // ASSERT cannot be used in a function that returns a value, so a failed request is recorded
  // above and comes back as status 0.
  if (!reply) return {0, nullptr, {}};
  // The 204 preflight answer has no body to parse and becomes null JSON instead.
  return {reply->status, reply->body.empty() ? json() : json::parse(reply->body), *reply};
}

TEST(FakeAuth, CodeSignInSessionRenameAndSignOut) {
  FakeVendor vendor;
  FakeAuth auth(vendor);

  auto preflight = call(vendor, "OPTIONS", "/sign-in/email-otp");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.raw.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(call(vendor, "GET", "/get-session").body, json());

  EXPECT_EQ(call(vendor, "POST", "/email-otp/send-verification-otp", {{"email", "nope"}}).status,
            400);
  auto sent = call(vendor, "POST", "/email-otp/send-verification-otp", {{"email", "a@b.test"}});
  EXPECT_EQ(sent.body, json({{"success", true}}));
  EXPECT_EQ(sent.raw.header("Access-Control-Allow-Origin"), "*");

  // One wrong code out of three leaves the pending code usable, which the sign-in right after it
  // relies on.
  auto wrong = call(vendor, "POST", "/sign-in/email-otp", {{"email", "a@b.test"}, {"otp", "1"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["code"], "INVALID_OTP");
  auto signed_in =
      call(vendor, "POST", "/sign-in/email-otp", {{"email", "a@b.test"}, {"otp", "123456"}});
  // The steps below need a token from this body, so the test stops here if the sign-in failed.
  ASSERT_EQ(signed_in.status, 200);
  std::string token = signed_in.body["token"];
  EXPECT_EQ(signed_in.body["user"]["email"], "a@b.test");
  // A used code is gone.
  EXPECT_EQ(call(vendor, "POST", "/sign-in/email-otp", {{"email", "a@b.test"}, {"otp", "123456"}})
                .body["code"],
            "OTP_EXPIRED");

  auto session = call(vendor, "GET", "/get-session", nullptr, token);
  EXPECT_EQ(session.body["session"]["token"], token);
  EXPECT_EQ(session.body["user"]["id"], signed_in.body["user"]["id"]);

  // The same change is refused without a token and accepted with one, so the token alone makes the
  // difference.
  EXPECT_EQ(call(vendor, "POST", "/update-user", {{"customerName", "Zoë"}}).status, 401);
  EXPECT_EQ(call(vendor, "POST", "/update-user", {{"customerName", "Zoë"}}, token).status, 200);
  EXPECT_EQ(auth.user("a@b.test")->at("customerName"), "Zoë");

  EXPECT_TRUE(auth.has_session(token));
  EXPECT_EQ(call(vendor, "POST", "/sign-out", json::object(), token).status, 200);
  EXPECT_FALSE(auth.has_session(token));
  EXPECT_EQ(call(vendor, "GET", "/get-session", nullptr, token).body, json());
}

TEST(FakeAuth, ThirdWrongCodeEndsTheCode) {
  FakeVendor vendor;
  FakeAuth auth(vendor, "654321");
  call(vendor, "POST", "/email-otp/send-verification-otp", {{"email", "a@b.test"}});
  std::vector<std::string> codes;
  // The fourth entry is the right code and must still fail. A successful sign-in has no "code"
  // field and would show up in the list as an empty string.
  for (const char* otp : {"1", "2", "3", "654321"}) {
    codes.push_back(
        call(vendor, "POST", "/sign-in/email-otp", {{"email", "a@b.test"}, {"otp", otp}})
            .body.value("code", ""));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"INVALID_OTP", "INVALID_OTP", "TOO_MANY_ATTEMPTS",
                                             "TOO_MANY_ATTEMPTS"}));
}

TEST(FakeAuth, ScenarioTurnsTheServiceOnAndItsRoutesStillWin) {
  auto scenario = parse_scenario(
      R"({"auth": {"code": "111111"},
          "routes": [{"method": "POST", "target": "/auth/sign-out", "status": 503}]})",
      ".");
  FakeVendor vendor;
  // No FakeAuth is created in this test: the "auth" part of the scenario has to install the
  // service, with code "111111" in place of the default.
  apply_routes(vendor, scenario);
  call(vendor, "POST", "/email-otp/send-verification-otp", {{"email", "a@b.test"}});
  EXPECT_EQ(
      call(vendor, "POST", "/sign-in/email-otp", {{"email", "a@b.test"}, {"otp", "111111"}}).status,
      200);
  // The service itself answers 200 to a sign-out even without a token, so a 503 can only come from
  // the scenario's route.
  EXPECT_EQ(call(vendor, "POST", "/sign-out", json::object()).status, 503);
}

}  // namespace
}  // namespace jorv::fakes
