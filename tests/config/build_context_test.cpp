/*
 * Checks the configuration built into the program against literal expected values: the content
 * security policy, the updater settings, the main window and the identity. `inner` is then given
 * an asset index of one entry, to show that it joins package data, grants, catalogues,
 * configuration and window icon into one context. Since the expectations are exact, an intended
 * change of a setting has to be made here as well. The last two tests run the version and URL
 * parsers over good and bad input. No test leaves state behind for another, so their order does
 * not matter.
 */
#include "config/build_context.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "config/settings.h"

namespace jorv::config {
namespace {

// The policy is compared as one string, so the order and spacing of its directives count as much
// as their contents. The API origin is spliced in from the settings, which lets the expectation
// hold for whichever origin is set there.
TEST(ContentSecurityPolicy, ExactText) {
  EXPECT_EQ(content_security_policy(),
            std::string("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                        "img-src 'self' data: app: https:; font-src 'self' data:; connect-src "
                        "'self' ipc: http://localhost:3010 ") +
                settings::kApiOrigin + " ws://localhost:*");
}

// The origin and the base address are separate constants. A policy that names another origin would
// not cover the base address, so the two are held together here.
TEST(ContentSecurityPolicy, ApiOriginFollowsTheApiBaseAddress) {
  const std::string origin = settings::kApiOrigin;
  const std::string base = build_settings::kApiBaseUrl;
  ASSERT_FALSE(origin.empty());
  EXPECT_TRUE(base.starts_with(origin)) << base;
  EXPECT_FALSE(origin.ends_with("/"));
  // Only scheme and authority: no path follows the host.
  EXPECT_EQ(origin.find('/', origin.find("://") + 3), std::string::npos);
  EXPECT_TRUE(base.size() == origin.size() || base[origin.size()] == '/');
}

TEST(UpdaterSettings, SortedObjectWithEndpointKeyAndInstallMode) {
  const nlohmann::json settings = updater_settings();
  // `nlohmann::json` keeps the keys of an object sorted, which gives the compact dump one fixed
  // order: endpoints, pubkey, windows.
  EXPECT_EQ(settings.dump(), std::string("{\"endpoints\":[\"https://") + settings::kUpdateHost +
                                 "/latest.json\"],\"pubkey\":\"" + settings::kUpdaterPubkey +
                                 "\",\"windows\":{\"installMode\":\"passive\"}}");
  EXPECT_EQ(std::string(settings::kUpdaterPubkey).size(), 152u);
  // The same object must arrive in the configuration under "updater"; the count after it shows
  // that no other plugin has a section.
  EXPECT_EQ(make_app_configuration().plugins.at("updater"), settings);
  EXPECT_EQ(make_app_configuration().plugins.size(), 1u);
}

TEST(WindowSettings, MainWindowFieldsInOrder) {
  const AppConfiguration config = make_app_configuration();
  ASSERT_EQ(config.app.windows.size(), 1u);
  // `ordered_json` keeps fields as written, where `json` would sort them. The text comparison
  // below thus fails for a field that has moved, not just for a changed value.
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"({
    "label": "main", "create": true, "url": "index.html", "userAgent": null,
    "dragDropEnabled": false, "center": false, "x": null, "y": null, "width": 640.0,
    "height": 460.0, "minWidth": null, "minHeight": null, "maxWidth": null, "maxHeight": null,
    "preventOverflow": null, "resizable": false, "maximizable": false, "minimizable": false,
    "closable": true, "title": "Jorv Studio", "fullscreen": false, "focus": true,
    "focusable": true, "transparent": false, "maximized": false, "visible": true,
    "decorations": true, "alwaysOnBottom": false, "alwaysOnTop": true,
    "visibleOnAllWorkspaces": false, "contentProtected": false, "skipTaskbar": true,
    "windowClassname": null, "theme": null, "titleBarStyle": "Visible",
    "trafficLightPosition": null, "hiddenTitle": true, "acceptFirstMouse": false,
    "tabbingIdentifier": null, "additionalBrowserArgs": null, "shadow": true,
    "windowEffects": null, "incognito": false, "parent": null, "proxyUrl": null,
    "zoomHotkeysEnabled": false, "browserExtensionsEnabled": false, "useHttpsScheme": false,
    "devtools": true, "backgroundColor": null, "backgroundThrottling": null,
    "javascriptDisabled": false, "allowLinkPreview": true, "disableInputAccessoryView": false,
    "dataDirectory": null, "dataStoreIdentifier": null, "scrollBarStyle": "default"
  })");
  const nlohmann::ordered_json actual = to_json(config.app.windows[0]);
  EXPECT_EQ(actual.size(), 57u);
  // Indented dumps put each field on a line of its own, so a failure points at the field that
  // differs.
  EXPECT_EQ(actual.dump(2), expected.dump(2));
  // In the JSON the address is plain text, "index.html", which does not tell its kind; that is
  // read from the struct instead.
  EXPECT_EQ(config.app.windows[0].url.kind, WindowUrl::Kind::app);
}

TEST(AppConfiguration, IdentityAndCarriedSections) {
  const AppConfiguration c = make_app_configuration();
  EXPECT_EQ(c.product_name, "Jorv Studio");
  EXPECT_EQ(c.version, "1.0.4");
  EXPECT_EQ(c.identifier, "co.jorvstudio.main");
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.app.macos_private_api);
  EXPECT_FALSE(c.app.with_global_page_api);
  EXPECT_FALSE(c.app.security.asset_protocol_enabled);
  EXPECT_TRUE(c.app.security.asset_protocol_scope.empty());
  EXPECT_EQ(to_string(c.build.dev_url), "http://localhost:1420/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.icns",
                                                     "icons/icon.ico"}));
}

TEST(Inner, BuildsTheWholeContextAroundTheIndex) {
  // Static because the index refers to these arrays instead of copying them, so they have to
  // outlive it and the context made from it.
  static const AssetEntry kEntries[] = {{"/index.html", {}}};
  static const phf::Displacement kPairs[] = {{0, 0}};
  EmbeddedAssetIndex index;
  index.assets = {7, kPairs, kEntries};
  const BuildContext ctx = inner(index);
  EXPECT_EQ(ctx.package.name, "Jorv Studio");
  EXPECT_EQ(ctx.package.version, (SemVer{1, 0, 4, "", ""}));
  EXPECT_EQ(to_string(ctx.package.version), "1.0.4");
  EXPECT_EQ(ctx.package.authors, "Jorv Studio");
  EXPECT_EQ(ctx.package.description, "Jorv Studio app");
  EXPECT_EQ(ctx.package.executable_name, "JorvStudio");
  // Comparing pointers shows that the context still views the caller's array and holds no copy of
  // the entries.
  EXPECT_EQ(ctx.assets.assets.entries.data(), kEntries);
  EXPECT_EQ(ctx.authority.grants.granted.size(), 113u);
  EXPECT_EQ(ctx.authority.catalogues.size(), 16u);
  EXPECT_EQ(ctx.config.app.security.csp, content_security_policy());

  const Icon& icon = ctx.default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 * 32 pixels of 4 bytes make 4096. Asserted, not just expected, because the lines below
  // index into the pixels.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba[3], 0) << "corners are transparent";
  // The alpha byte of the pixel in column 2 of row 16: (16 * 32 + 2) * 4 + 3 = 2059. Halfway down,
  // the left edge is clear of the rounded corners.
  EXPECT_EQ(icon.rgba[(16 * 32 + 2) * 4 + 3], 255) << "the square is opaque";
}

TEST(SemVer, Parsing) {
  struct Case {
    std::string_view text;
    std::optional<SemVer> expected;
  };
  // A case without an expected value must be refused: too few or too many parts, a leading zero
  // (also in a numeric pre-release), an empty suffix, stray characters or a number too large to
  // hold.
  const Case cases[] = {
      {"1.0.4", SemVer{1, 0, 4, "", ""}},
      {"0.0.0", SemVer{0, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.5", SemVer{10, 20, 30, "rc.1", "build.5"}},
      {"1.2.3-alpha-1", SemVer{1, 2, 3, "alpha-1", ""}},
      {"1.2.3+exp.sha.5114f85", SemVer{1, 2, 3, "", "exp.sha.5114f85"}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_semver(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
      // Printing an accepted version must give back its text exactly, suffixes included.
      EXPECT_EQ(to_string(*parsed), c.text);
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST(Url, Parsing) {
  // Scheme and host come out in lower case, a missing path becomes "/", and a query stays part of
  // the path. The port is empty when the text names none.
  EXPECT_EQ(parse_url("http://localhost:1420/"), (Url{"http", "localhost", 1420, "/"}));
  EXPECT_EQ(parse_url("HTTPS://Example.COM"), (Url{"https", "example.com", std::nullopt, "/"}));
  EXPECT_EQ(parse_url("http://h/a/b?q"), (Url{"http", "h", std::nullopt, "/a/b?q"}));
  // In turn: no "://", no host, a port above 65535, a port that is not a number, and no scheme.
  for (const char* bad : {"localhost:1420", "http://", "http://h:99999/", "http://h:x/", "://h"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace jorv::config
