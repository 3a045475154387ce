/*
 * Checks how addresses, status codes, tokens and JSON envelopes are shaped for calls to the
 * vendor, and how the health check judges a server. The helpers are driven by small tables of
 * cases, while the stored token is read from a temporary data folder. The health tests run against
 * a fake vendor that answers, breaks off, stops or stalls. A reply decides up or down by its
 * status and leaves the error null; with no reply the server counts as down and the error holds
 * the client's text.
 */
#include "utils/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fakes/data_home.h"
#include "fakes/vendor/fake_vendor.h"
#include "login/identity.h"
#include "utils/health.h"

namespace jorv::utils {
namespace {

using fakes::FakeVendor;
using fakes::Reply;
using namespace std::chrono_literals;

TEST(Api, BaseAddressLosesEveryTrailingSlash) {
  struct Case {
    std::string configured;
    std::string base;
  };
  // Slashes are cut until none is left, so "///" shrinks to an empty base, and its API root
  // becomes the bare path "/api/v1".
  for (const auto& c : std::vector<Case>{{"https://api.x.co", "https://api.x.co"},
                                         {"https://api.x.co/", "https://api.x.co"},
                                         {"https://api.x.co///", "https://api.x.co"},
                                         {"///", ""},
                                         {"", ""}}) {
    EXPECT_EQ(base_address(c.configured), c.base) << c.configured;
    EXPECT_EQ(api_root(c.configured), c.base + "/api/v1") << c.configured;
  }
  // The built-in address is not pinned here, just the rule that paths starting with a slash can be
  // appended to it.
  EXPECT_FALSE(base_address().ends_with("/"));
}

TEST(Api, StatusErrorCodes) {
  // Only 401 and 429 have codes of their own; the other statuses tried, including the redirect
  // 302, share SERVER_ERROR.
  for (auto [status, code] : std::vector<std::pair<long, std::string>>{{401, "UNAUTHORIZED"},
                                                                       {429, "RATE_LIMITED"},
                                                                       {400, "SERVER_ERROR"},
                                                                       {403, "SERVER_ERROR"},
                                                                       {404, "SERVER_ERROR"},
                                                                       {500, "SERVER_ERROR"},
                                                                       {503, "SERVER_ERROR"},
                                                                       {302, "SERVER_ERROR"}}) {
    EXPECT_EQ(status_error_code(status), code) << status;
  }
  // Success is the range 200 to 299 with both ends included.
  EXPECT_TRUE(is_success_status(200));
  EXPECT_TRUE(is_success_status(299));
  EXPECT_FALSE(is_success_status(199));
  EXPECT_FALSE(is_success_status(300));
}

TEST(Api, StoredTokenOrEmpty) {
  fakes::TempDataHome home;
  EXPECT_EQ(stored_token_or_empty(home.app()), "");
  ASSERT_TRUE(
      login::save_user_identity_command(home.app(), {.userId = "u", .email = "e", .token = "t1"}));
  EXPECT_EQ(stored_token_or_empty(home.app()), "t1");
  // The temporary stream truncates the saved identity and closes at the end of this statement, so
  // the next read sees the broken JSON; it yields an empty token just as a missing file does.
  std::ofstream(home.data_dir() / "razur.json") << "{broken";
  EXPECT_EQ(stored_token_or_empty(home.app()), "");
  // The space after the scheme stays even when there is no token.
  EXPECT_EQ(bearer_value(""), "Bearer ");
  EXPECT_EQ(bearer_value("t1"), "Bearer t1");
}

TEST(Api, ApiResponseEnvelope) {
  using Envelope = ApiResponse<std::vector<std::string>>;
  struct Case {
    std::string body;
    std::string written;  // or the start of the failure
    bool ok;
  };
  // Absent fields read as null and are written out as null, unknown fields are dropped, and an
  // array fills the fields by position, so [null,"E"] sets only the error. A repeated field is a
  // failure, not a last-one-wins.
  for (const auto& c : std::vector<Case>{
           {"{}", R"({"data":null,"error":null})", true},
           {R"({"data":null,"error":null,"other":1})", R"({"data":null,"error":null})", true},
           {R"({"data":["a"]})", R"({"data":["a"],"error":null})", true},
           {R"([null,"E"])", R"({"data":null,"error":"E"})", true},
           {R"({"data":[],"data":[]})", "duplicate field `data`", false},
       }) {
    auto read = json::read<Envelope>(c.body);
    EXPECT_EQ(read.has_value(), c.ok) << c.body;
    if (read) {
      EXPECT_EQ(json::write_compact(*read), c.written);
    } else {
      // Only the beginning is compared, leaving the rest of the parser's message free to change.
      EXPECT_TRUE(read.error().starts_with(c.written)) << read.error();
    }
  }
}

TEST(Health, StatusDecidesServerUp) {
  struct Case {
    int status;
    std::string written;
  };
  for (const auto& c : std::vector<Case>{{200, R"({"serverUp":true,"error":null})"},
                                         {204, R"({"serverUp":true,"error":null})"},
                                         {404, R"({"serverUp":false,"error":null})"},
                                         {503, R"({"serverUp":false,"error":null})"}}) {
    // A new server for each case keeps its request list separate, so the first entry below belongs
    // to this status.
    FakeVendor vendor;
    vendor.route("GET", "/", Reply{.status = c.status, .body = "ignored"});
    // The three extra slashes must collapse into the single "/" seen by the server. A 404 or 503
    // is still an answer, hence down with a null error.
    EXPECT_EQ(json::write_compact(check_server_health(vendor.base_url() + "///")), c.written);
    auto seen = vendor.requests().at(0);
    EXPECT_EQ(seen.target, "/");
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
  }
}

TEST(Health, AnswersFromTheHeadWithoutWaitingForTheBody) {
  FakeVendor vendor;
  // The connection drops once the head is sent, so a check that read the body would fail here
  // instead of reporting the server as up.
  vendor.route("GET", "/",
               Reply{.body = "never finished", .action = fakes::Action::kDropAfterHead});
  EXPECT_EQ(json::write_compact(check_server_health(vendor.base_url())),
            R"({"serverUp":true,"error":null})");
}

TEST(Health, NoReplyGivesTheClientsText) {
  FakeVendor vendor;
  // The address is taken while the server runs and used after it stops, so the request goes where
  // it no longer answers.
  std::string base = vendor.base_url();
  vendor.stop();
  auto health = check_server_health(base);
  EXPECT_FALSE(health.serverUp);
  ASSERT_TRUE(health.error.has_value());
  // The reason after the colon depends on the system, so the comparison ends there.
  EXPECT_TRUE(health.error->starts_with("error sending request for url (" + base + "/): "))
      << *health.error;
}

TEST(Health, SilentServerCountsAsDownAfterFiveSeconds) {
  FakeVendor vendor;
  vendor.route("GET", "/", Reply{.action = fakes::Action::kStall});
  auto start = std::chrono::steady_clock::now();
  auto health = check_server_health(vendor.base_url());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(health.serverUp);
  ASSERT_TRUE(health.error.has_value());
  EXPECT_FALSE(health.error->empty());
  // The limits sit around a five-second timeout: half a second of slack below, and four above for
  // a slow machine. An immediate failure would miss the lower one.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);
}

}  // namespace
}  // namespace jorv::utils
