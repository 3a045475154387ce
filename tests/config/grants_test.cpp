/*
 * Checks which shell operations a page may call. The first test counts the built-in grant table by
 * plugin and checks the form of its entries; the next ones put calls to `admit_shell_call` and
 * vary one thing at a time: operation name, page origin, window label, arguments and denied
 * entries. Each test makes its own table, so the one that edits it does not affect the rest.
 * Pattern matching and the permission catalogues are tested on their own at the end.
 */
#include "config/grants.h"

#include <gtest/gtest.h>

namespace jorv::config {
namespace {

// The page address, the window label and the webview label, in that order. It fits the grants, so
// tests that pass it are refused for other reasons.
const ShellCaller kMain{"app://localhost/index.html", "main", "main"};

TEST(GrantTable, CountsPerPlugin) {
  const GrantTable table = make_grant_table();
  std::map<std::string, int> per_plugin;
  for (const auto& [name, entries] : table.granted) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    const auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos) << name;
    // "plugin:" is 7 characters long. In "plugin:app|version" the bar is at 10, so 3 characters
    // from 7 on give "app".
    ++per_plugin[name.substr(7, bar - 7)];
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].origin, GrantOrigin::local_page);
    EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webview_patterns.empty());
    EXPECT_FALSE(entries[0].scope_ref);
  }
  const std::map<std::string, int> expected{
      {"app", 7},       {"event", 4},  {"image", 5},   {"menu", 22},   {"path", 8},
      {"resources", 1}, {"tray", 11},  {"webview", 4}, {"window", 29}, {"opener", 2},
      {"process", 2},   {"store", 14}, {"updater", 4}};
  // Compared as whole maps, so a plugin that gains its first grant fails here even if it is not
  // listed. The counts add up to the 113 checked next.
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(table.granted.size(), 113u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.operation_scopes.empty());
  EXPECT_FALSE(table.own_command_check);

  ASSERT_EQ(table.plugin_scopes.size(), 1u);
  const PluginScope& opener = table.plugin_scopes.at("opener");
  const std::vector<nlohmann::json> allow{
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  // The order of the allowed patterns counts too, as these are vectors.
  EXPECT_EQ(opener.allow, allow);
  EXPECT_TRUE(opener.deny.empty());
}

TEST(AdmitShellCall, GrantedAndRefusedOperations) {
  const GrantTable table = make_grant_table();
  const nlohmann::json none = nlohmann::json::object();
  // Only names in the table are admitted, apart from the last, which has no "plugin:" prefix and
  // passes because `own_command_check` is off.
  const std::string_view admitted[] = {
      "plugin:window|close",  "plugin:window|start_dragging", "plugin:app|version",
      "plugin:updater|check", "plugin:process|restart",       "plugin:event|listen",
      "plugin:store|clear",   "plugin:store|values",          "plugin:opener|reveal_item_in_dir",
      "get_tools_command",  // the program's own commands are never looked up
  };
  for (auto name : admitted) EXPECT_TRUE(admit_shell_call(table, name, kMain, none)) << name;

  // Neither "http" nor "autostart" has a grant, although both have a permission catalogue. The
  // last two names show that the lookup is exact: other case or a trailing space is refused.
  const std::string_view refused[] = {
      "plugin:window|set_title",       "plugin:window|hide",          "plugin:window|minimize",
      "plugin:webview|print",          "plugin:opener|open_path",     "plugin:http|fetch",
      "plugin:http|fetch_send",        "plugin:http|fetch_read_body", "plugin:http|fetch_cancel",
      "plugin:http|fetch_cancel_body", "plugin:autostart|enable",     "plugin:autostart|disable",
      "plugin:autostart|is_enabled",   "plugin:window|CLOSE",         "plugin:window|close ",
  };
  for (auto name : refused) {
    auto result = admit_shell_call(table, name, kMain, none);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), std::string(name) + " not allowed");
  }
}

TEST(AdmitShellCall, OriginAndWindowLabel) {
  const GrantTable table = make_grant_table();
  const nlohmann::json none = nlohmann::json::object();
  for (const char* url : {"https://evil.example/index.html", "app://localhost.evil/index.html",
                          "http://localhost/index.html", "", "app://localhostx"}) {
    auto r = admit_shell_call(table, "plugin:app|version", {url, "main", "main"}, none);
    EXPECT_FALSE(r) << url;
  }
  // An origin without a path is enough, and the webview label "x" does no harm because the grants
  // name no webview patterns.
  EXPECT_TRUE(
      admit_shell_call(table, "plugin:app|version", {"app://localhost", "main", "x"}, none));
  // The pattern "main" has no star, so a label has to equal it: case counts and "main2" is not
  // covered.
  for (const char* label : {"Main", "main2", "", "other"}) {
    auto r = admit_shell_call(table, "plugin:app|version",
                              {"app://localhost/index.html", label, "main"}, none);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), "plugin:app|version not allowed on window \"" + std::string(label) + "\"");
  }
}

TEST(AdmitShellCall, OpenerUrlScope) {
  const GrantTable table = make_grant_table();
  auto open = [&](const nlohmann::json& args) {
    return admit_shell_call(table, "plugin:opener|open_url", kMain, args);
  };
  for (const char* url : {"mailto:support@jorvstudio.co", "tel:+15551234", "http://example.com",
                          "https://docs.jorvstudio.co/zomel/overview", "HTTPS://example.com"}) {
    EXPECT_TRUE(open({{"url", url}})) << url;
  }
  // "https:example.com" has an allowed scheme but lacks the "//" that the pattern asks for. The
  // message repeats the address as it was given.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com",
                          "https:example.com", "/relative", ""}) {
    auto r = open({{"url", url}});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
  // Arguments with no address, or with one that is not text, are refused like a forbidden address.
  EXPECT_FALSE(open(nlohmann::json::object()));
  EXPECT_FALSE(open({{"url", 5}}));
}

TEST(AdmitShellCall, DeniedEntriesWin) {
  GrantTable table = make_grant_table();
  // The grant stays in place and the same entry is added as a denial, so the call matches both.
  // The built table has no denials, hence the edit by hand.
  table.denied["plugin:app|version"] = table.granted["plugin:app|version"];
  EXPECT_FALSE(admit_shell_call(table, "plugin:app|version", kMain, nlohmann::json::object()));
}

TEST(WildcardMatch, Patterns) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // A star also stands for no characters ("m*n" matches "mn"), and both ends of the text must fit:
  // "m*n" refuses "mainx". In "a*b*c" the stars take "xx" and "yy" of "axxbyyc"; without the final
  // "c" there is no match.
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false},   {"*", "", true},
      {"ma*", "main", true},      {"*in", "main", true},      {"m*n", "mn", true},
      {"m*n", "main", true},      {"m*n", "mainx", false},    {"http://*", "https://x", false},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}, {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(PermissionCatalogues, SixteenWithDefaultSets) {
  const auto catalogues = make_permission_catalogues();
  const std::vector<std::string> names{
      "autostart", "core",           "core:app",  "core:event",   "core:image",  "core:menu",
      "core:path", "core:resources", "core:tray", "core:webview", "core:window", "http",
      "opener",    "process",        "store",     "updater"};
  std::vector<std::string> keys;
  for (const auto& [name, c] : catalogues) {
    keys.push_back(name);
    EXPECT_EQ(c.default_set_identifier, "default");
  }
  // Compares order as well as names: the catalogues must come out in the sorted order of the list.
  EXPECT_EQ(keys, names);
  // "core" has no operations of its own, only default permissions, as many as there are "core:"
  // catalogues in the list.
  EXPECT_EQ(catalogues.at("core").default_permissions.size(), 9u);
  EXPECT_TRUE(catalogues.at("core").operations.empty());
}

}  // namespace
}  // namespace jorv::config
