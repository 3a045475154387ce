/*
 * Builds a small asset index in memory once for the suite, sends request paths through
 * serve_app_request and checks the key, body, content type and policy that come back. The index is
 * shared static state: one test swaps an entry's contents and must put them back before the next
 * test runs. Two further tests need no fixture: one feeds literal policies to policy_with_hashes,
 * the other searches the main script embedded in the program for the configured API address.
 */
#include <gtest/gtest.h>

#include <memory>

#include "build_settings.h"
#include "config/assets.h"
#include "config/build_context.h"
#include "config/embedded_assets.h"
#include "config/generator/generator.h"

namespace jorv::config {
namespace {

// The policy test spells these directives out again in its expected string, so change both
// together.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class Serving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three entries are scripts and the pages have no inline script; the policy test expects
    // exactly three script hashes, so keep its count in step with this list.
    std::vector<generator::SourceFile> files{
        {"/index.html", bytes("<!doctype html><p>page</p>")},
        {"/about.html", bytes("<!doctype html><p>about</p>")},
        {"/docs/index.html", bytes("<!doctype html><p>docs</p>")},
        {"/assets/index-Ab-Cd.js", bytes("console.log(1)")},
        {"/assets/icon-x.js", bytes("export default 1")},
        {"/assets/index.css", bytes("body{}")},
        {"/assets/logo.png", bytes("\x89PNG\r\n\x1a\n....")},
        {"/assets/font.woff2", bytes("wOF2....")},
        {"/assets/font.woff", bytes("wOFF....")},
        {"/assets/caf\xC3\xA9.js", bytes("cafe")},
    };
    // The list ends with this function while the index serves the whole suite, so nothing in the
    // index may point into it.
    built_ = std::move(*generator::build_index(files));
  }
  static void TearDownTestSuite() { built_.reset(); }

  static AppResponse serve(std::string_view path) {
    return serve_app_request(built_->view, kPolicy, path);
  }
  static std::string body(const AppResponse& r) { return {r.body.begin(), r.body.end()}; }

  // Static because GoogleTest makes a new fixture object for each test.
  static std::unique_ptr<generator::BuiltIndex> built_;
};
std::unique_ptr<generator::BuiltIndex> Serving::built_;

TEST_F(Serving, ResolvesPathsAndFallsBackToThePage) {
  struct Case {
    std::string_view path;
    std::string_view resolved;
  };
  // "%2D" and "%2d" both decode to "-", so hex digits match in either case. "/about" gains
  // ".html", while "/docs" gains "/index.html".
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/", "/index.html"},  // a folder names no asset
      {"/nothing/here", "/index.html"},
      {"/favicon.svg", "/index.html"},
      {"/ASSETS/INDEX.CSS", "/index.html"},  // keys are compared byte for byte
      {"/assets/index.css", "/assets/index.css"},
      {"/assets/index.css/", "/assets/index.css"},  // one trailing "/" is dropped
      {"/assets/index%2DAb%2dCd.js", "/assets/index-Ab-Cd.js"},
      {"/assets/caf%C3%A9.js", "/assets/caf\xC3\xA9.js"},
      {"/assets/caf%E9.js", "/index.html"},  // invalid UTF-8 becomes U+FFFD and misses
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"//index.html", "/index.html"},  // only one leading "/" is removed: "//index.html" misses
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(c.path).resolved_key, c.resolved) << "path " << c.path;
  }
  EXPECT_EQ(body(serve("/nothing")), "<!doctype html><p>page</p>");
  EXPECT_EQ(body(serve("/assets/index%2DAb-Cd.js")), "console.log(1)");
}

TEST_F(Serving, PolicyOnlyOnHtmlWithTheScriptHashesInScriptSrc) {
  const auto& hashes = built_->view.script_hashes;
  // The expected policy is built from these same hashes, so without this count an empty list would
  // pass with no hash in the policy at all.
  ASSERT_EQ(hashes.size(), 3u);
  std::string script_src = "script-src 'self'";
  for (const auto& h : hashes) script_src += " " + std::string(h.text);
  const std::string expected = "default-src 'self'; " + script_src +
                               "; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

  // The resolved asset decides, not the requested path: "/about" has no extension and "/unknown"
  // names nothing, yet both are answered with HTML and carry the policy.
  for (std::string_view path : {"", "/index.html", "/unknown", "/about", "/docs/"}) {
    const AppResponse r = serve(path);
    ASSERT_TRUE(r.content_security_policy) << path;
    EXPECT_EQ(*r.content_security_policy, expected) << path;
  }
  for (std::string_view path :
       {"/assets/index-Ab-Cd.js", "/assets/index.css", "/assets/logo.png", "/assets/font.woff2"}) {
    EXPECT_FALSE(serve(path).content_security_policy) << path;
  }
}

TEST_F(Serving, ConfiguredPolicyGainsTheHashesInScriptSrcOnly) {
  std::string hashes;
  for (const auto& h : built_->view.script_hashes) hashes += " " + std::string(h.text);
  std::string expected = content_security_policy();
  const std::string script_src = "script-src 'self'";
  // Inserts straight after 'self'. This matches the served policy only while the configured
  // script-src has 'self' as its sole source, because hashes go at the end of a directive:
  // "script-src 'self' https:" gets its hash after "https:".
  expected.insert(expected.find(script_src) + script_src.size(), hashes);
  const AppResponse r = serve_app_request(built_->view, content_security_policy(), "/");
  ASSERT_TRUE(r.content_security_policy);
  EXPECT_EQ(*r.content_security_policy, expected);
  EXPECT_NE(expected.find("style-src 'self' 'unsafe-inline'; img-src"), std::string::npos);
}

TEST_F(Serving, ContentTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "text/html"},
      {"/assets/index-Ab-Cd.js", "text/javascript"},
      {"/assets/index.css", "text/css"},
      {"/assets/logo.png", "image/png"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/font.woff", "font/woff"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(serve(path).content_type, type) << path;
  EXPECT_EQ(content_type_for("/assets/blob", bytes("\x89PNG\r\n\x1a\nxx")), "image/png");
  EXPECT_EQ(content_type_for("/assets/blob", bytes("??")), "application/octet-stream");
}

TEST_F(Serving, DamagedStreamIsAnsweredWithThePage) {
  generator::BuiltIndex& index = *built_;
  // keys and asset_entries run in parallel, so a key's position is also its entry's slot.
  const auto slot =
      std::find(index.keys.begin(), index.keys.end(), "/assets/index.css") - index.keys.begin();
  const auto saved = index.asset_entries[slot].contents;
  static const std::uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0xff};
  index.asset_entries[slot].contents = kGarbage;
  const AppResponse r = serve("/assets/index.css");
  // Restored before the checks, since later tests serve from the same index.
  index.asset_entries[slot].contents = saved;
  EXPECT_EQ(r.resolved_key, "/index.html");
  EXPECT_EQ(body(r), "<!doctype html><p>page</p>");
  EXPECT_TRUE(r.content_security_policy);
}

TEST(PolicyWithHashes, AddsToTheRightDirectives) {
  const PolicyHash script{PolicyHashKind::script, "'sha256-A'"};
  const PolicyHash style{PolicyHashKind::style, "'sha256-B'"};
  struct Case {
    std::string_view policy;
    std::vector<PolicyHash> hashes;
    std::string_view expected;
  };
  // With no hashes the policy is unchanged. A directive lacking 'self' gains it in front, so
  // "https:" becomes "'self' https: 'sha256-A'". A missing directive is appended with 'self' and
  // its hash.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'", {}, "default-src 'self'; script-src 'self'"},
      {"script-src 'self' https:", {script}, "script-src 'self' https: 'sha256-A'"},
      {"script-src https:", {script}, "script-src 'self' https: 'sha256-A'"},
      {"default-src 'self'",
       {script, style},
       "default-src 'self'; script-src 'self' 'sha256-A'; style-src 'self' 'sha256-B'"},
      {"style-src 'self' 'unsafe-inline'; img-src data:",
       {style},
       "style-src 'self' 'unsafe-inline' 'sha256-B'; img-src data:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_with_hashes(c.policy, c.hashes), c.expected) << c.policy;
  }
}

// The page in the program calls the API that the native side calls and the policy admits.
TEST(EmbeddedPage, CallsTheBuildsApiBaseAddress) {
  std::string main_script;
  for (const AssetEntry& e : listAssets(embedded_asset_index())) {
    if (!e.key.starts_with("/assets/index-") || !e.key.ends_with(".js")) continue;
    if (e.key == "/assets/index-placeholder.js") {
      GTEST_SKIP() << "the placeholder page is embedded: the web interface was not built";
    }
    auto found = findAsset(embedded_asset_index(), e.key);
    ASSERT_TRUE(found);
    main_script.assign(found->begin(), found->end());
  }
  ASSERT_FALSE(main_script.empty()) << "no main script in the embedded page";
  // A plain substring search: the address must stand in the script in one piece, not be joined
  // from parts at run time.
  EXPECT_NE(main_script.find(build_settings::kApiBaseUrl), std::string::npos)
      << "the page does not call " << build_settings::kApiBaseUrl;
}

}  // namespace
}  // namespace jorv::config
