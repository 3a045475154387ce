/*
 * Checks scenario parsing together with the real server: one test serves parsed routes over TLS
 * and fetches them, the other feeds in broken scenarios.
 */
#include "fakes/vendor/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/http/http.h"

namespace jorv::fakes {
namespace {

TEST(Scenario, RoutesFromAFileServeOverSelfSignedTls) {
  auto dir = std::filesystem::path(testing::TempDir()) / "scenario";
  std::filesystem::create_directories(dir);
  // The explicit length keeps the binary content at exactly four bytes, and the same expression is
  // compared below.
  std::ofstream(dir / "payload.bin", std::ios::binary) << std::string("PK\x03\x04", 4);
  auto scenario = parse_scenario(R"({
    "tls": {"selfSigned": "tls"},
    "routes": [
      {"target": "/api/v1/tools", "headers": {"Content-Type": "application/json"},
       "json": {"data": []}},
      {"target": "/file?prefix=A", "bodyFile": "payload.bin"},
      {"method": "POST", "target": "/api/v1/loyalty", "status": 429, "body": "slow down"},
      {"target": "/gone", "action": "drop"}
    ]})",
                                 dir);
  ASSERT_TRUE(scenario.tls.has_value());
  FakeVendor vendor(scenario.tls);
  apply_routes(vendor, scenario);

  // The server's own certificate serves as the trusted authority, which works because it is
  // self-signed.
  auto get = [&](std::string target, std::string method = "GET") {
    return http::send({.method = method,
                       .url = vendor.base_url() + target,
                       .body = method == "POST" ? std::optional<std::string>("{}") : std::nullopt,
                       .ca_file = scenario.tls->cert});
  };
  auto tools = get("/api/v1/tools");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  EXPECT_EQ(tools->body, R"({"data":[]})");
  EXPECT_EQ(tools->header("content-type"), "application/json");
  EXPECT_EQ(get("/file?prefix=A")->body, std::string("PK\x03\x04", 4));
  // The route's target has a query, so another query must not match it.
  EXPECT_EQ(get("/file?prefix=B")->status, 404);
  EXPECT_EQ(get("/api/v1/loyalty", "POST")->status, 429);
  EXPECT_FALSE(get("/gone").has_value());
  // Three GETs that were answered, the POST and the dropped request: recording happens before the
  // reply, so "/gone" counts too.
  EXPECT_EQ(vendor.requests().size(), 5u);
}

TEST(Scenario, MalformedScenarioIsAReadableError) {
  // In order: broken JSON, a route without its required target, and an unknown action.
  for (const char* text : {"{", R"({"routes":[{"status":200}]})",
                           R"({"routes":[{"target":"/","action":"explode"}]})"}) {
    EXPECT_THROW(parse_scenario(text, "."), std::runtime_error) << text;
  }
}

}  // namespace
}  // namespace jorv::fakes
