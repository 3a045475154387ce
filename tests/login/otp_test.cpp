#include "login/otp.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/data_home.h"
#include "fakes/vendor/fake_vendor.h"
#include "login/identity.h"
#include "support/fs/fs.h"

namespace jorv::login {
namespace {

using fakes::FakeVendor;
using fakes::Reply;

// An identity with a token is saved first so that the missing Authorization header means
// something: with nothing stored, its absence would prove nothing.
TEST(Otp, SendsTheRecordAsJsonWithoutTokenToTheApiRoot) {
  fakes::TempDataHome home;
  ASSERT_TRUE(
      save_user_identity_command(home.app(), {.userId = "u", .email = "e", .token = "T0K"}));
  FakeVendor vendor;
  vendor.route("POST", "/api/v1/login/sendOTP", Reply{.body = R"({"success":true})"});
  vendor.route("POST", "/api/v1/login/verifyOTP", Reply{.body = R"({"success":true})"});

  // Trailing slashes of the base address do not reach the path.
  ASSERT_TRUE(send_otp(vendor.base_url() + "///", {.email = " A@b.io "}));
  // An empty email is still sent, and the code travels as a JSON string, so the leading zero of
  // "0123" survives.
  ASSERT_TRUE(verify_otp(vendor.base_url() + "/", {.email = "", .otp = "0123"}));

  auto seen = vendor.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/login/sendOTP");
  // The address goes out exactly as given: neither the spaces around it nor the capital A is
  // normalised.
  EXPECT_EQ(seen[0].body, R"({"email":" A@b.io "})");
  EXPECT_EQ(seen[1].target, "/api/v1/login/verifyOTP");
  EXPECT_EQ(seen[1].body, R"({"email":"","otp":"0123"})");
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
  }
}

// A 500 with a well-formed body is a value, while a 200 with a malformed one is an error. Unknown
// fields such as `extra` are dropped, an absent `code` becomes null, and an array is read by
// position, so [false, null] gives success=false and code=null. A missing or repeated `success` is
// refused, as is a value of the wrong type.
TEST(Otp, ReplyBodyIsTheResultWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::string result;  // compact result, or the start of the failure text
    bool ok;
  };
  const std::string decode = "error decoding response body: ";
  for (const auto& c : std::vector<Case>{
           {200, R"({"success":true})", R"({"success":true,"code":null})", true},
           {429, R"({"success":false,"code":"TOO_MANY"})", R"({"success":false,"code":"TOO_MANY"})",
            true},
           {500, R"({"success":false,"code":"X","extra":{"a":1}})",
            R"({"success":false,"code":"X"})", true},
           {400, R"( [false, null] )", R"({"success":false,"code":null})", true},
           {200, R"({"success":true,"code":null})", R"({"success":true,"code":null})", true},
           {500, "<html>oops</html>", decode + "expected value at line 1 column 1", false},
           {204, "", decode + "EOF while parsing a value at line 1 column 0", false},
           {200, R"({"success":"true"})", decode + "invalid type: string \"true\"", false},
           {200, R"({"success":true,"code":5})", decode + "invalid type: integer `5`", false},
           {200, R"({"success":true,"success":true})", decode + "duplicate field `success`", false},
           {200, R"({"code":"x"})", decode + "missing field `success`", false},
       }) {
    FakeVendor vendor;
    vendor.route("POST", "/api/v1/login/sendOTP", Reply{.status = c.status, .body = c.body});
    auto reply = send_otp(vendor.base_url(), {.email = "a@b.io"});
    EXPECT_EQ(reply.has_value(), c.ok) << c.body;
    if (reply) {
      EXPECT_EQ(json::write_compact(*reply), c.result);
    } else {
      // Only the start is compared, so a case may leave out the end of the parser's message, such
      // as the position.
      EXPECT_TRUE(reply.error().starts_with(c.result)) << c.body << " gave: " << reply.error();
    }
  }
}

// The result has its own key order, whatever order the service used, and gains a null `code` that
// the reply did not have.
TEST(Otp, VerifyHandsTheIdentityBackWithoutStoringIt) {
  fakes::TempDataHome home;
  FakeVendor vendor;
  vendor.route("POST", "/api/v1/login/verifyOTP",
               Reply{.body = R"({"email":"a@b.io","userId":"u7","token":"tk","success":true})"});
  auto reply = verify_otp(vendor.base_url(), {.email = "a@b.io", .otp = "123456"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(json::write_compact(*reply),
            R"({"success":true,"token":"tk","userId":"u7","email":"a@b.io","code":null})");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "razur.json"));
}

TEST(Otp, TransportFailureIsTheClientsText) {
  FakeVendor vendor;
  vendor.route("POST", "/api/v1/login/verifyOTP", Reply{.action = fakes::Action::kDrop});
  auto reply = verify_otp(vendor.base_url(), {.email = "a", .otp = "1"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("error sending request for url (" + vendor.base_url() +
                                        "/api/v1/login/verifyOTP): "))
      << reply.error();
}

// The exchange ends within its limits whether the service stays silent, never ends its reply or
// only trickles it, with the client's text.
TEST(Otp, SilentEndlessAndDrippingServicesEndWithinTheLimits) {
  using namespace std::chrono_literals;
  FakeVendor vendor;
  const std::string send_url = vendor.base_url() + "/api/v1/login/sendOTP";
  const std::string verify_url = vendor.base_url() + "/api/v1/login/verifyOTP";
  // `quick` bounds the time and `small` the size: 64 * 1024 is the 65536 that the expected message
  // quotes.
  const http::JsonLimits quick{.connect = 1s, .total = 2s};
  const http::JsonLimits small{.max_body = 64 * 1024};
  struct Case {
    Reply reply;
    http::JsonLimits limits;
    std::string kind;
    std::string cause;
  };
  // The wording shows how far the exchange got: a stall before any reply is a sending error, while
  // trouble after the head is a body error. The trickling case sends 2 bytes per 100 ms, about 40
  // bytes in the 2 s allowed, so the total time has to end it, not a size limit.
  for (const Case& c : std::vector<Case>{
           {{.action = fakes::Action::kStall},
            quick,
            "error sending request",
            "Operation timed out"},
           {{.status = 500, .body = R"({"code":")", .action = fakes::Action::kEndless},
            small,
            "request or response body error",
            "the body is larger than 65536 bytes"},
           {{.body = R"({"code":")",
           .action = fakes::Action::kEndless,
           .piece_bytes = 2,
           .piece_pause = 100ms},
            quick,
            "request or response body error",
            "Operation timed out"},
       }) {
    // One vendor serves all the cases, so both paths are routed anew before the calls.
    vendor.route("POST", "/api/v1/login/sendOTP", c.reply);
    vendor.route("POST", "/api/v1/login/verifyOTP", c.reply);
    auto sent = send_otp(vendor.base_url(), {.email = "a@b.io"}, c.limits);
    ASSERT_FALSE(sent) << c.cause;
    EXPECT_TRUE(sent.error().starts_with(c.kind + " for url (" + send_url + "): " + c.cause))
        << sent.error();
    auto verified = verify_otp(vendor.base_url(), {.email = "a@b.io", .otp = "1"}, c.limits);
    ASSERT_FALSE(verified) << c.cause;
    EXPECT_TRUE(verified.error().starts_with(c.kind + " for url (" + verify_url + "): " + c.cause))
        << verified.error();
  }
}

}  // namespace
}  // namespace jorv::login
