/*
 * Runs the tool catalog against a fake HTTP server and a cache file on disk. A list that arrives
 * is returned and replaces the cache; when no list arrives the cache answers instead, while a bad
 * status, an unreadable body or a broken limit is an error that leaves the cache as it was.
 * Release queries have no such fallback, so their failures reach the caller. Lookups by prefix
 * read the cache alone. Tests set the cache, identity and route first, then make the call, then
 * compare the result, the recorded request and the cache bytes.
 */
#include "tools/catalog.h"

#include <gtest/gtest.h>

#include "fakes/vendor/fake_vendor.h"
#include "support/json/json.h"
#include "tool_env.h"

namespace jorv::tools {
namespace {

using fakes::Action;
using fakes::Reply;
using testing::slurp;
using testing::spit;

const std::string kJson = "application/json";

class Catalog : public testing::ToolEnv {
 protected:
  // Routing the same path again replaces the earlier reply, which lets one test step through
  // several answers.
  void serve_tools(Reply reply) { vendor_.route("GET", "/api/v1/tools", std::move(reply)); }
  // Ends in a slash on purpose: the request target must still come out as `/api/v1/tools`, with no
  // doubled slash.
  std::string base() const { return vendor_.base_url() + "/"; }
  std::vector<std::string> prefixes(const std::vector<Tool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.prefix);
    return out;
  }
  // A fresh server for each test, so `requests().at(0)` is the first request that test made.
  fakes::FakeVendor vendor_;
};

TEST_F(Catalog, FetchedListIsWrittenToTheCacheAndReturned) {
  write_identity("tok");
  serve_tools(
      {200,
       {{"Content-Type", kJson}},
       R"({"data":[)" + testing::tool_json({"Sample Tool", "ZOMEL"}) + R"(],"error":"ignored"})"});
  auto tools = get_tools(app_, base());
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(prefixes(*tools), std::vector<std::string>{"ZOMEL"});
  EXPECT_EQ(slurp(cache_path()), json::write_pretty(*tools));
  EXPECT_TRUE(slurp(cache_path()).starts_with("[\n  {\n    \"purchased\": true,"));

  const auto sent = vendor_.requests().at(0);
  EXPECT_EQ(sent.target, "/api/v1/tools");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("Content-Type"), kJson);

  // An empty list is still a list: it overwrites the cached record with `[]`, unlike a null or
  // absent `data`, which leaves the cache in place.
  serve_tools({200, {}, R"({"data":[]})"});
  ASSERT_TRUE(get_tools(app_, base()));
  EXPECT_EQ(slurp(cache_path()), "[]");
}

TEST_F(Catalog, CacheAnswersWhenNoListArrives) {
  write_cache({{"Cached", "QUVAD"}});
  const std::string before = slurp(cache_path());
  // Three ways to get no list: `data` is null, `data` is absent, or the connection drops without a
  // reply. The first two come with status 200, so the status alone cannot decide the fallback.
  const std::vector<Reply> no_list = {
      {200, {}, R"({"data":null,"error":"maintenance"})"},
      {200, {}, "{}"},
      {200, {}, "", {}, Action::kDrop},
  };
  for (const auto& reply : no_list) {
    serve_tools(reply);
    auto tools = get_tools(app_, base());
    ASSERT_TRUE(tools) << reply.body;
    EXPECT_EQ(prefixes(*tools), std::vector<std::string>{"QUVAD"});
    EXPECT_EQ(slurp(cache_path()), before);
  }
  // Unreachable service and no cache: the missing file's text, not the client's.
  vendor_.stop();
  // With the server stopped, the cache would still answer; the file has to go too before the call
  // can fail.
  std::filesystem::remove(cache_path());
  EXPECT_EQ(get_tools(app_, base()).error(), "No such file or directory (os error 2)");
}

TEST_F(Catalog, FailuresThatDoNotFallBack) {
  write_cache({{"Cached", "QUVAD"}});
  const std::string before = slurp(cache_path());
  struct Case {
    Reply reply;
    std::string starts;
  };
  // In these cases a reply did arrive, so a good cache must not hide the failure. The 302 has no
  // text of its own and is reported like a 500.
  const std::vector<Case> cases = {
      {{401, {}, "{}"}, "UNAUTHORIZED"},
      // The status decides before any of the body is read.
      {{401, {}, R"({"error":"token expired"})", {}, Action::kDropAfterHead}, "UNAUTHORIZED"},
      {{429, {}, "{}"}, "RATE_LIMITED"},
      {{500, {}, "{}"}, "SERVER_ERROR"},
      {{302, {}, ""}, "SERVER_ERROR"},
      {{200, {}, "not json"}, "error decoding response body: "},
      {{200, {}, R"({"data":[{"purchased":true}]})"},
       "error decoding response body: missing field"},
  };
  for (const auto& c : cases) {
    serve_tools(c.reply);
    auto tools = get_tools(app_, base());
    ASSERT_FALSE(tools) << c.starts;
    EXPECT_TRUE(tools.error().starts_with(c.starts)) << tools.error();
    // Compared after each failure, so a rejected reply that had already touched the cache would
    // show up here.
    EXPECT_EQ(slurp(cache_path()), before);
  }
  // A record without `icon` names the missing key.
  serve_tools({200,
               {},
               R"({"data":[{"purchased":true,"id":"1","name":"n","description":"d",)"
               R"("price":1,"version":"1","prefix":"P"}]})"});
  EXPECT_NE(get_tools(app_, base()).error().find("missing field `icon`"), std::string::npos);
}

TEST_F(Catalog, ReleasesAreFetchedWithTheCodeEncoded) {
  write_identity("tok");
  vendor_.route("GET", "/api/v1/tools/releases",
                {200, {}, R"({"error":"no releases yet","extra":1})"});
  // The code holds characters that would change the query if sent raw: `&` would end the value,
  // `#` would cut off the rest, `+` could be read as a space and `%` as the start of an escape.
  auto releases = get_releases(app_, "A B&C=D#E+F%G/1", base());
  ASSERT_TRUE(releases) << releases.error();
  // The unknown key `extra` is dropped and the absent `data` is written out as null; an `error`
  // beside status 200 is a normal result here, not a failure.
  EXPECT_EQ(json::write_compact(*releases), R"({"data":null,"error":"no releases yet"})");
  const auto sent = vendor_.requests().at(0);
  EXPECT_EQ(sent.target, "/api/v1/tools/releases?prefix=A%20B%26C%3DD%23E%2BF%25G%2F1");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  // The list request carries a Content-Type, this one must not.
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);

  vendor_.route("GET", "/api/v1/tools/releases", {429, {}, ""});
  EXPECT_EQ(get_releases(app_, "ZOMEL", base()).error(), "RATE_LIMITED");
  // The connection drops after the head, so SERVER_ERROR can only come from the status; reading
  // the body first would give a transport error.
  vendor_.route("GET", "/api/v1/tools/releases",
                {500, {}, R"({"error":"down for maintenance"})", {}, Action::kDropAfterHead});
  EXPECT_EQ(get_releases(app_, "ZOMEL", base()).error(), "SERVER_ERROR");
  vendor_.route("GET", "/api/v1/tools/releases", {200, {}, R"({"data":[{"version":"1"}]})"});
  EXPECT_TRUE(get_releases(app_, "ZOMEL", base())
                  .error()
                  .starts_with("error decoding response body: missing field `notes`"));
  vendor_.stop();
  EXPECT_TRUE(get_releases(app_, "ZOMEL", base()).error().starts_with("error sending request"));
}

TEST_F(Catalog, EmptyTokenStillSendsBearer) {
  serve_tools({200, {}, R"({"data":[]})"});
  ASSERT_TRUE(get_tools(app_, base()));
  // Header values lose surrounding blanks when parsed; the raw head keeps the space.
  EXPECT_NE((vendor_.requests().at(0).head + "\r\n").find("\r\nAuthorization: Bearer \r\n"),
            std::string::npos)
      << vendor_.requests().at(0).head;
}

TEST_F(Catalog, LookupsAnswerFromTheFirstMatchingRecord) {
  EXPECT_EQ(get_local_tool_by_prefix(app_, "ZOMEL").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(get_tool_name_by_prefix(app_, "ZOMEL"), std::nullopt);

  // Two records share ZOMEL, so the order in the file decides: First and its star win over Second.
  write_cache({{"First", "ZOMEL", "star"}, {"Second", "ZOMEL", "moon"}, {"..", "DOTS"}});
  auto info = get_local_tool_by_prefix(app_, "ZOMEL");
  ASSERT_TRUE(info);
  EXPECT_EQ(json::write_compact(*info), R"({"name":"First","icon":"star"})");
  EXPECT_EQ(get_tool_name_by_prefix(app_, "ZOMEL"), "First");
  // Matching is exact: another case, a trailing blank or an empty code finds nothing.
  for (const char* other : {"zomel", "ZOMEL ", ""}) {
    EXPECT_EQ(get_local_tool_by_prefix(app_, other).error(), "Tool not found") << other;
    EXPECT_EQ(get_tool_name_by_prefix(app_, other), std::nullopt) << other;
  }
  // A name that cannot be one path component counts as absent, but is still looked up.
  for (const char* name : {"..", ".", "", "a/b"}) {
    write_cache({{name, "DOTS"}});
    EXPECT_EQ(get_tool_name_by_prefix(app_, "DOTS"), std::nullopt) << name;
    EXPECT_EQ(get_local_tool_by_prefix(app_, "DOTS")->name, name);
  }
  // A complete array followed by more text is rejected as a whole, with the position in the
  // message, rather than read as an empty list.
  spit(cache_path(), "[] trailing");
  EXPECT_TRUE(get_local_tool_by_prefix(app_, "DOTS").error().find(" at line 1 column") !=
              std::string::npos);
}

// A silent server is no reply, which the cache answers; a body that never ends or only trickles
// fails within the limits, with no fallback.
TEST_F(Catalog, SilentEndlessAndDrippingServersEndWithinTheLimits) {
  using namespace std::chrono_literals;
  write_cache({{"Cached", "QUVAD"}});
  const std::string before = slurp(cache_path());
  // Each set of limits isolates one cause: `quick` ends by time after two seconds, `small` by size
  // at 64 * 1024 = 65536 bytes.
  const http::JsonLimits quick{.connect = 1s, .total = 2s};
  const http::JsonLimits small{.max_body = 64 * 1024};
  const Reply silent{.action = Action::kStall};
  const Reply endless{.body = R"({"data":[)", .action = Action::kEndless};
  // Two bytes every 100 ms is about 20 bytes a second, some 40 within the two seconds, so only the
  // total time can end it; a check for mere silence would keep waiting.
  const Reply drip{
      .body = R"({"data":[)", .action = Action::kEndless, .piece_bytes = 2, .piece_pause = 100ms};

  serve_tools(silent);
  auto cached = get_tools(app_, base(), quick);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(prefixes(*cached), std::vector<std::string>{"QUVAD"});

  const std::string tools = vendor_.base_url() + "/api/v1/tools";
  const std::string releases = vendor_.base_url() + "/api/v1/tools/releases?prefix=ZOMEL";
  struct Case {
    Reply reply;
    http::JsonLimits limits;
    // Empty means the list request is skipped: a silent server makes it fall back to the cache, as
    // checked above, so only the releases request has an error to compare.
    std::string tools_text;
    std::string releases_text;
  };
  const std::string body_error = "request or response body error for url (";
  for (const Case& c : std::vector<Case>{
           {endless, small, body_error + tools + "): the body is larger than 65536 bytes",
            body_error + releases + "): the body is larger than 65536 bytes"},
           {drip, quick, body_error + tools + "): Operation timed out",
            body_error + releases + "): Operation timed out"},
           {silent, quick, "",
            "error sending request for url (" + releases + "): Operation timed out"},
       }) {
    if (!c.tools_text.empty()) {
      serve_tools(c.reply);
      auto got = get_tools(app_, base(), c.limits);
      ASSERT_FALSE(got) << c.tools_text;
      EXPECT_TRUE(got.error().starts_with(c.tools_text)) << got.error();
    }
    vendor_.route("GET", "/api/v1/tools/releases", c.reply);
    auto got = get_releases(app_, "ZOMEL", base(), c.limits);
    ASSERT_FALSE(got) << c.releases_text;
    EXPECT_TRUE(got.error().starts_with(c.releases_text)) << got.error();
  }
  EXPECT_EQ(slurp(cache_path()), before);
}

}  // namespace
}  // namespace jorv::tools
