#include "support/http/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fakes/vendor/fake_vendor.h"

namespace jorv::http {
namespace {

using fakes::Action;
using fakes::FakeVendor;
using fakes::Reply;
using namespace std::chrono_literals;

TEST(HttpSend, ReturnsStatusHeadersAndBodyAndSendsOnlyGivenHeaders) {
  FakeVendor vendor;
  vendor.route("POST", "/echo",
               Reply{.status = 418,
                     .headers = {{"X-Twice", "first"}, {"x-twice", "second"}},
                     .body = std::string("a\0b", 3)});
  auto reply = send({.method = "POST",
                     .url = vendor.base_url() + "/echo",
                     .headers = {{"Content-Type", "application/json"}},
                     .body = R"({"k":"v"})"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->body, std::string("a\0b", 3));
  EXPECT_EQ(reply->header("x-TWICE"), "first");
  EXPECT_EQ(reply->header("Missing"), std::nullopt);

  auto seen = vendor.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

TEST(HttpSend, BodyArrivesWholeAndGetsNoContentTypeFromTheClient) {
  FakeVendor vendor;
  std::string body(200000, 'x');
  body[123456] = 'y';
  ASSERT_TRUE(send({.method = "POST", .url = vendor.base_url() + "/x", .body = body}));
  EXPECT_EQ(vendor.requests().at(0).body, body);
  EXPECT_EQ(vendor.requests().at(0).header("Content-Type"), std::nullopt);
}

TEST(HttpSend, EmptyHeaderValueIsSentEmpty) {
  FakeVendor vendor;
  ASSERT_TRUE(send({.url = vendor.base_url() + "/", .headers = {{"Authorization", "Bearer "}}}));
  EXPECT_EQ(vendor.requests().at(0).header("Authorization"), "Bearer");  // trailing OWS trimmed
}

TEST(HttpSend, ForbiddenHeaderBytesSendNothing) {
  FakeVendor vendor;
  for (std::string value :
       {std::string("Bearer a\nInjected: 1"), std::string("Bearer a\r"), std::string("a\0b", 3)}) {
    auto reply = send({.url = vendor.base_url() + "/", .headers = {{"Authorization", value}}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(),
              "builder error for url (" + vendor.base_url() + "/): failed to parse header value");
    EXPECT_EQ(reply.error().find("Injected"), std::string::npos);
  }
  EXPECT_TRUE(vendor.requests().empty());
  EXPECT_TRUE(is_valid_header_value("tab\tand high bytes \xc3\xa9"));
}

TEST(HttpSend, TransportFailuresNameTheKindAndUrl) {
  FakeVendor vendor;
  vendor.route("GET", "/drop", Reply{.action = Action::kDrop});
  vendor.route("GET", "/cut", Reply{.body = "partial body", .action = Action::kDropAfterHead});
  std::string base = vendor.base_url();

  struct Case {
    std::string url;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{
           {base + "/drop", "error sending request for url (" + base + "/drop): "},
           {base + "/cut", "request or response body error for url (" + base + "/cut): "},
           {"ftp://127.0.0.1/", "builder error for url (ftp://127.0.0.1/): "},
           {"/api/v1/loyalty", "builder error: "},
       }) {
    auto reply = send({.url = c.url});
    ASSERT_FALSE(reply.has_value()) << c.url;
    EXPECT_TRUE(reply.error().starts_with(c.prefix)) << reply.error();
    EXPECT_GT(reply.error().size(), c.prefix.size()) << "cause missing: " << reply.error();
  }

  // A port where nothing listens.
  vendor.stop();
  auto refused = send({.url = base + "/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + base + "/): "));
}

TEST(HttpSend, FailedStatusCanBeAnsweredFromItsHeadAlone) {
  FakeVendor vendor;
  vendor.route("GET", "/cut",
               Reply{.status = 401,
                     .headers = {{"X-A", "1"}},
                     .body = "{}",
                     .action = Action::kDropAfterHead});
  vendor.route("GET", "/ok", Reply{.body = "whole"});
  std::string base = vendor.base_url();

  auto failed = send({.url = base + "/cut", .read_failed_body = false});
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(failed->status, 401);
  EXPECT_EQ(failed->header("X-A"), "1");
  EXPECT_EQ(failed->body, "");
  // A reply within 200 to 299 is still read whole.
  EXPECT_EQ(send({.url = base + "/ok", .read_failed_body = false})->body, "whole");
  // Read by default, where the broken body shows.
  EXPECT_FALSE(send({.url = base + "/cut"}).has_value());
}

TEST(HttpSend, TimeoutBoundsTheWholeRequest) {
  FakeVendor vendor;
  vendor.route("GET", "/slow", Reply{.action = Action::kStall});
  auto start = std::chrono::steady_clock::now();
  auto reply = send({.url = vendor.base_url() + "/slow", .timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("error sending request for url (")) << reply.error();
  EXPECT_LT(took, 5s);
}

TEST(HttpSend, HttpsWorksWhenGivenTheServersAuthority) {
  auto dir = std::filesystem::path(testing::TempDir()) / "http_tls";
  std::filesystem::create_directories(dir);
  auto files = fakes::write_self_signed_certificate(dir);
  FakeVendor vendor(files);
  vendor.route("GET", "/", Reply{.status = 204});

  auto trusted = send({.url = vendor.base_url() + "/", .ca_file = files.cert});
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(trusted->status, 204);

  // The system's authorities do not know the self-signed certificate.
  auto untrusted = send({.url = vendor.base_url() + "/"});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("error sending request for url (https://127.0.0.1:"));
}

TEST(HttpSend, FollowsRedirectsAndReportsTheFinalReply) {
  FakeVendor vendor;
  vendor.route("GET", "/old",
               Reply{.status = 302, .headers = {{"Location", vendor.base_url() + "/new"}}});
  vendor.route("GET", "/new", Reply{.body = "moved"});
  auto reply = send({.url = vendor.base_url() + "/old"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "moved");
}

}  // namespace
}  // namespace jorv::http
