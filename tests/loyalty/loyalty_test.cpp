/*
 * Runs submit_loyalty against a FakeVendor and checks both sides of the exchange: the request that
 * goes out, with its sorted JSON body and bearer token, and the value or error text that comes
 * back. The token is read from the identity stored under the temporary data home, so a test that
 * needs one saves it before the call. A success status hands over to the body parser, while a
 * failed status maps straight to a fixed word. Transport failures and exceeded limits give the
 * HTTP client's own text with the URL.
 */
#include "loyalty/loyalty.h"

#include <gtest/gtest.h>

#include "fakes/data_home.h"
#include "fakes/vendor/fake_vendor.h"
#include "login/identity.h"

namespace jorv::loyalty {
namespace {

using fakes::FakeVendor;
using fakes::Reply;

const SubmitLoyaltyRequest kOrder{.orderNumber = "1001", .orderName = "Ada", .email = "a@b.io"};

TEST(Loyalty, BodyHasSortedKeysAndUnchangedValues) {
  struct Case {
    SubmitLoyaltyRequest request;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {kOrder, R"({"email":"a@b.io","orderName":"Ada","orderNumber":"1001"})"},
           {{.orderNumber = " 7 ", .orderName = "", .email = "\t\"q\"é"},
            R"({"email":"\t\"q\"é","orderName":"","orderNumber":" 7 "})"},
       }) {
    EXPECT_EQ(loyalty_body(c.request), c.body);
  }
}

TEST(Loyalty, SendsTheClaimWithTheStoredBearerToken) {
  fakes::TempDataHome home;
  ASSERT_TRUE(login::save_user_identity_command(home.app(),
                                                {.userId = "u", .email = "e", .token = "tk-9"}));
  FakeVendor vendor;
  vendor.route("POST", "/api/v1/loyalty", Reply{.body = R"({"data":null,"error":null})"});
  ASSERT_TRUE(submit_loyalty(home.app(), vendor.base_url() + "//", kOrder));

  // at() throws when no request was recorded, which fails the test instead of reading past the
  // end.
  auto seen = vendor.requests().at(0);
  EXPECT_EQ(seen.target, "/api/v1/loyalty");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tk-9");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // Comparing with loyalty_body is enough here, because the test above fixes its exact bytes.
  EXPECT_EQ(seen.body, loyalty_body(kOrder));
}

TEST(Loyalty, WithoutIdentitySendsAnEmptyBearerToken) {
  fakes::TempDataHome home;
  FakeVendor vendor;
  vendor.route("POST", "/api/v1/loyalty", Reply{.status = 401, .body = R"({"error":"nope"})"});
  auto reply = submit_loyalty(home.app(), vendor.base_url(), kOrder);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "UNAUTHORIZED");
  // The raw head is searched to show that the header is present, with the scheme, one space and
  // nothing before the line break.
  EXPECT_NE(vendor.requests().at(0).head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
}

// On 200 and 201 an `error` in the body is still part of a successful result. On other statuses
// the body has no say: 429 with the valid {"data":1} gives RATE_LIMITED, and 404, 500 and 503 all
// give SERVER_ERROR.
TEST(Loyalty, RepliesAndStatuses) {
  struct Case {
    int status;
    std::string body;
    std::string result;  // compact result, or the failure text (or its start)
    bool ok;
  };
  // `data` keeps any JSON, with object keys sorted at each depth, array order kept and 2.50
  // written as 2.5. "not json" fails at column 2 because its n starts like null and the o breaks
  // that word.
  for (const auto& c : std::vector<Case>{
           {200, R"({"error":"NOT_FOUND"})", R"({"data":null,"error":"NOT_FOUND"})", true},
           {200, "{}", R"({"data":null,"error":null})", true},
           {201, R"({"data":{"z":1,"b":[2.50,{"y":0,"a":"x"}]},"error":null,"more":1})",
            R"({"data":{"b":[2.5,{"a":"x","y":0}],"z":1},"error":null})", true},
           {200, R"([{"ok":true},"ALREADY_REDEEMED"])",
            R"({"data":{"ok":true},"error":"ALREADY_REDEEMED"})", true},
           {200, "not json", "error decoding response body: expected ident at line 1 column 2",
            false},
           {200, R"({"error":3})", "error decoding response body: invalid type: integer `3`",
            false},
           {200, "", "error decoding response body: EOF while parsing", false},
           {401, R"({"error":"UNAUTHORIZED"})", "UNAUTHORIZED", false},
           {429, R"({"data":1})", "RATE_LIMITED", false},
           {404, "", "SERVER_ERROR", false},
           {500, R"({"error":"x"})", "SERVER_ERROR", false},
           {503, "down", "SERVER_ERROR", false},
       }) {
    fakes::TempDataHome home;
    FakeVendor vendor;
    vendor.route("POST", "/api/v1/loyalty", Reply{.status = c.status, .body = c.body});
    auto reply = submit_loyalty(home.app(), vendor.base_url(), kOrder);
    EXPECT_EQ(reply.has_value(), c.ok) << c.status << " " << c.body;
    if (reply) {
      EXPECT_EQ(json::write_compact(*reply), c.result);
    } else {
      EXPECT_TRUE(reply.error().starts_with(c.result)) << c.body << " gave: " << reply.error();
    }
  }
}

// The connection drops once the head is sent, so an attempt to read the body would give a
// transport error instead of RATE_LIMITED.
TEST(Loyalty, FailedStatusIsAnsweredWithoutReadingTheBody) {
  fakes::TempDataHome home;
  FakeVendor vendor;
  vendor.route(
      "POST", "/api/v1/loyalty",
      Reply{.status = 429, .body = R"({"error":"slow"})", .action = fakes::Action::kDropAfterHead});
  EXPECT_EQ(submit_loyalty(home.app(), vendor.base_url(), kOrder).error(), "RATE_LIMITED");
}

TEST(Loyalty, TokenWithALineFeedSendsNothingAndIsNeverPrinted) {
  fakes::TempDataHome home;
  // The line feed would end the header line and turn the rest of the token into a header of its
  // own, so the request must fail while it is being built.
  const std::string token = "secret-token\nX-Injected: yes";
  ASSERT_TRUE(
      login::save_user_identity_command(home.app(), {.userId = "u", .email = "e", .token = token}));
  FakeVendor vendor;
  // A good reply is routed, so a request that did go out would succeed and the failure has to come
  // from the client side.
  vendor.route("POST", "/api/v1/loyalty", Reply{.body = "{}"});

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto reply = submit_loyalty(home.app(), vendor.base_url(), kOrder);
  // Both captures are fetched before the first assertion; otherwise a failure message would land
  // in the captured output.
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();

  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("builder error for url (" + vendor.base_url() +
                                        "/api/v1/loyalty): "))
      << reply.error();
  EXPECT_EQ(reply.error().find("secret-token"), std::string::npos);
  EXPECT_TRUE(vendor.requests().empty());
  EXPECT_EQ(out.find("secret-token"), std::string::npos);
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
}

TEST(Loyalty, TransportFailureIsTheClientsText) {
  fakes::TempDataHome home;
  FakeVendor vendor;
  // The address is taken while the vendor runs, then the vendor is stopped so that nothing answers
  // there.
  std::string base = vendor.base_url();
  vendor.stop();
  auto reply = submit_loyalty(home.app(), base, kOrder);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(
      reply.error().starts_with("error sending request for url (" + base + "/api/v1/loyalty): "))
      << reply.error();
}

// The claim ends within its limits whether the service stays silent, never ends its reply or only
// trickles it, with the client's text.
TEST(Loyalty, SilentEndlessAndDrippingServicesEndWithinTheLimits) {
  using namespace std::chrono_literals;
  fakes::TempDataHome home;
  FakeVendor vendor;
  const std::string url = vendor.base_url() + "/api/v1/loyalty";
  const http::JsonLimits quick{.connect = 1s, .total = 2s};
  const http::JsonLimits small{.max_body = 64 * 1024};
  struct Case {
    Reply reply;
    http::JsonLimits limits;
    std::string text;
  };
  // The bodies open a string that never closes, so the reply cannot be complete JSON and a limit
  // has to end the read. At 2 bytes per 100 ms the last case stays far below any 64 KiB cap when
  // its 2 s run out.
  for (const Case& c : std::vector<Case>{
           {{.action = fakes::Action::kStall},
            quick,
            "error sending request for url (" + url + "): Operation timed out"},
           {{.body = R"({"data":")", .action = fakes::Action::kEndless},
            small,
            "request or response body error for url (" + url +
                "): the body is larger than 65536 bytes"},
           {{.body = R"({"data":")",
           .action = fakes::Action::kEndless,
           .piece_bytes = 2,
           .piece_pause = 100ms},
            quick,
            "request or response body error for url (" + url + "): Operation timed out"},
       }) {
    // The route is set again for each case, since the vendor and its URL are shared by the whole
    // loop.
    vendor.route("POST", "/api/v1/loyalty", c.reply);
    auto claimed = submit_loyalty(home.app(), vendor.base_url(), kOrder, c.limits);
    ASSERT_FALSE(claimed) << c.text;
    EXPECT_TRUE(claimed.error().starts_with(c.text)) << claimed.error();
  }
}

}  // namespace
}  // namespace jorv::loyalty
