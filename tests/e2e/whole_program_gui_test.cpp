// The whole program as a user meets it: the real executable, built against the loopback fake
// vendor and authentication service, under a virtual display with a temporary HOME, driven
// through WebKitWebDriver from first start and sign-in through installing, updating and
// uninstalling tools, the loyalty claim, renaming, a check for updates, a panel's report, sign-out
// and quitting. Each step checks what the window shows and what lies on disk.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "e2e_support.h"
#include "fakes/vendor/demo.h"
#include "fakes/vendor/fake_auth.h"
#include "fakes/vendor/fake_vendor.h"
#include "fakes/vendor/scenario.h"

namespace jorv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr auto kStepLimit = 60s;
#ifndef JORV_E2E_API_PORT
// Built without the loopback copy of the program: the test skips and never reaches the vendor.
#define JORV_E2E_API_PORT 0
#endif

template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = kStepLimit) {
  return wait_until(check, limit);
}

std::string base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// XPath of an element whose own text, whitespace folded, is `text`.
std::string with_text(const std::string& text) {
  return "//*[normalize-space(text())=" + json(text).dump() + "]";
}

std::string test_id(const std::string& id) { return "//*[@data-testid=" + json(id).dump() + "]"; }

std::string button(const std::string& scope, const std::string& label) {
  return scope + "//button[normalize-space(.)=" + json(label).dump() +
         " or @aria-label=" + json(label).dump() + "]";
}

class WholeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef JORV_E2E_STUDIO_EXE
    GTEST_SKIP() << "built without the loopback copy of the program (JORV_BUILD_E2E)";
#else
    if (!in_own_network()) GTEST_SKIP() << own_network_failure();
    evidence_dir_ = ::testing::TempDir();
    root_ = make_temp_dir("jorv-whole");
    ASSERT_FALSE(root_.empty());
    home_ = root_ / "home";
    stdfs::create_directories(home_);
    stdfs::create_directories(root_ / "tmp");
    use_private_folders(root_, home_);
    // Downloads stay in the test's own temporary folder.
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ASSERT_TRUE(bus_.start()) << "no session bus";

    // The sample catalog on the port the program was built against.
    vendor_ = std::make_unique<fakes::FakeVendor>(std::nullopt, JORV_E2E_API_PORT);
    auto scenario = fakes::load_scenario(fakes::write_demo_scenario(root_ / "vendor", 0));
    fakes::apply_routes(*vendor_, scenario);
    auth_ = std::make_unique<fakes::FakeAuth>(*vendor_);

    std::string failed = driver_.start(JORV_E2E_STUDIO_EXE, kStepLimit);
    ASSERT_TRUE(failed.empty()) << failed;
#endif
  }

  void TearDown() override {
    if (HasFailure() && !driver_.session().empty()) save_failure_evidence();
    driver_.stop();
    vendor_.reset();
    std::error_code ec;
    if (!root_.empty()) stdfs::remove_all(root_, ec);
  }

  // What the window showed when a step failed, kept beside the test's output.
  void save_failure_evidence() {
    auto shot = command("GET", "/screenshot");
    const auto& dir = evidence_dir_;
    if (shot.is_string()) {
      std::ofstream(dir / "whole_program_failure.png", std::ios::binary)
          << base64_decode(shot.get<std::string>());
    }
    auto text = driver_.execute("return document.body.innerText;");
    std::ofstream(dir / "whole_program_failure.txt")
        << (text.is_string() ? text.get<std::string>() : text.dump());
    if (vendor_) {
      std::ofstream requests(dir / "whole_program_failure_requests.txt");
      for (const auto& request : vendor_->requests()) {
        requests << request.method << " " << request.target << " " << request.body << "\n";
      }
    }
    std::cerr << "The window at the failure: " << (dir / "whole_program_failure.png") << "\n";
  }

  json command(const std::string& method, const std::string& path, const json& body = nullptr) {
    return driver_.command(method, path, body);
  }

  // The first displayed element matching `xpath`, waited for.
  std::optional<json> find(const std::string& xpath, std::chrono::milliseconds limit = kStepLimit) {
    return driver_.find(xpath, limit);
  }

  bool shows(const std::string& xpath, std::chrono::milliseconds limit = kStepLimit) {
    return find(xpath, limit).has_value();
  }

  bool gone(const std::string& xpath) {
    return eventually([&] {
      auto elements = command("POST", "/elements", {{"using", "xpath"}, {"value", xpath}});
      return elements.is_array() && elements.empty();
    });
  }

  // Clicks like a user: the driver moves the pointer to the element and presses it.
  void click(const std::string& xpath) {
    auto element = find(xpath);
    ASSERT_TRUE(element) << "not shown: " << xpath;
    auto id = element_id(*element);
    bool clicked =
        eventually([&] { return command("POST", "/element/" + id + "/click").is_null(); }, 60s);
    ASSERT_TRUE(clicked) << "cannot click " << xpath;
  }

  void type(const std::string& xpath, const std::string& text) {
    auto element = find(xpath);
    ASSERT_TRUE(element) << "not shown: " << xpath;
    auto id = element_id(*element);
    auto typed = command("POST", "/element/" + id + "/value", {{"text", text}});
    ASSERT_TRUE(typed.is_null()) << typed;
  }

  void move_pointer_to(int x, int y) {
    json actions = {
        {"actions",
         {{{"type", "pointer"},
           {"id", "mouse"},
           {"parameters", {{"pointerType", "mouse"}}},
           {"actions", {{{"type", "pointerMove"}, {"duration", 0}, {"x", x}, {"y", y}}}}}}}};
    auto moved = command("POST", "/actions", actions);
    ASSERT_TRUE(moved.is_null()) << moved;
  }

  stdfs::path data_dir() const { return root_ / "data" / "Jorv Studio" / "App"; }
  stdfs::path cep_dir() const {
    return home_ / "Library" / "Application Support" / "Adobe" / "CEP" / "extensions";
  }
  stdfs::path plugin_dir() const {
    return home_ / "Library" / "Application Support" / "Adobe" / "Common" / "Plug-ins" / "7.0" /
           "MediaCore" / "Jorv Studio";
  }

  // Serves a tool at a new version: catalog record, releases and installation file.
  void publish(const std::string& prefix, const std::string& version) {
    json catalog = json::parse(vendor_requestless_catalog());
    for (auto& tool : catalog["data"]) {
      if (tool["prefix"] == prefix) tool["version"] = version;
    }
    vendor_->route("GET", "/api/v1/tools",
                   {.headers = {{"Content-Type", "application/json"}}, .body = catalog.dump()});
    catalog_ = catalog.dump();
    for (const auto& tool : fakes::demo_tools()) {
      if (tool.prefix != prefix) continue;
      json releases = {{"data",
                        {{{"version", version},
                          {"notes", {"Faster collection"}},
                          {"latest", true},
                          {"releasedAt", "2026-12-01T10:00:00.000Z"}},
                         {{"version", tool.version},
                          {"notes", {"First release"}},
                          {"latest", false},
                          {"releasedAt", "2026-11-02T10:00:00.000Z"}}}}};
      vendor_->route("GET", "/api/v1/tools/releases?prefix=" + prefix,
                     {.headers = {{"Content-Type", "application/json"}}, .body = releases.dump()});
      vendor_->route(
          "GET", "/api/v1/tools/installation-file?prefix=" + prefix + "&os=macos",
          {.headers = {{"Content-Type", "application/octet-stream"},
                       {"Content-Disposition", "attachment; filename=\"" + tool.file_name + "\""}},
           .body = fakes::demo_installation_file(tool, version)});
    }
  }

  std::string vendor_requestless_catalog() {
    if (catalog_.empty()) {
      httplib::Client api("127.0.0.1", JORV_E2E_API_PORT);
      auto reply = api.Get("/api/v1/tools");
      catalog_ = reply ? reply->body : "{}";
    }
    return catalog_;
  }

  SessionBus bus_;
  stdfs::path evidence_dir_;
  stdfs::path root_;
  stdfs::path home_;
  std::unique_ptr<fakes::FakeVendor> vendor_;
  std::unique_ptr<fakes::FakeAuth> auth_;
  WebDriver driver_;
  std::string catalog_;
};

TEST_F(WholeProgram, FromFirstStartToQuit) {
  const std::string email = "ann@example.com";

  // First start: the window shows the sign-in screen and launch at login is switched on.
  ASSERT_TRUE(shows(with_text("Welcome back"))) << "no sign-in screen";
  EXPECT_EQ(driver_.execute("return document.visibilityState;"), "visible");
  std::string autostart;
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(root_ / "config" / "autostart", ec)) {
      if (entry.path().extension() == ".desktop") autostart = slurp(entry.path());
    }
    return !autostart.empty();
  })) << "launch at login was not switched on";
  EXPECT_TRUE(autostart.contains("--autostart")) << autostart;
  EXPECT_FALSE(stdfs::exists(data_dir() / "prefs.json"));

  // Sign in with the code from the e-mail.
  type("//input[@placeholder='Purchase email']", email);
  click(button("", "Send verification code"));
  ASSERT_TRUE(shows(with_text("We've emailed you a code."))) << "the code was not sent";
  type("(//input[@inputmode='numeric'])[1]", "123456");
  click(button("", "Submit"));
  ASSERT_TRUE(shows("//*[contains(@class,'sidebar')]")) << "not signed in";
  auto identity = json::parse(slurp(data_dir() / "razur.json"), nullptr, false);
  ASSERT_TRUE(identity.is_object()) << "no stored identity";
  EXPECT_EQ(identity["email"], email);
  EXPECT_TRUE(auth_->has_session(identity["token"].get<std::string>()));
  for (const auto& request : vendor_->requests()) {
    EXPECT_FALSE(request.header("Cookie").has_value()) << request.target;
  }

  // The Tools tab lists the catalog.
  for (const auto& tool : fakes::demo_tools()) {
    EXPECT_TRUE(shows(test_id("tool-card-" + tool.name))) << tool.name;
  }

  // Install a CEP extension and a plug-in bundle: the files land in the host's folders.
  click(button(test_id("tool-card-Font Collector"), "Install"));
  ASSERT_TRUE(shows(with_text("Font Collector successfully installed.")));
  EXPECT_TRUE(slurp(cep_dir() / "Font Collector" / "CSXS" / "manifest.xml")
                  .contains("ExtensionBundleVersion=\"1.0.0\""));
  click(button(test_id("tool-card-Layer Tools"), "Install"));
  ASSERT_TRUE(shows(with_text("Layer Tools successfully installed.")));
  EXPECT_TRUE(slurp(plugin_dir() / "Layer Tools.plugin" / "Contents" / "Info.plist")
                  .contains("<string>2.1.0</string>"));
  EXPECT_TRUE(shows(button(test_id("tool-card-Layer Tools"), "Uninstall")));
  // Each installation downloads and unpacks in a private folder of its own, gone once it ends.
  for (const auto& entry : stdfs::directory_iterator(root_ / "tmp")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("jorv-install-")) << entry.path();
  }
  EXPECT_FALSE(stdfs::exists(root_ / "tmp" / "font-collector.zxp"));

  // A new release: the Updates tab offers it and performs it.
  publish("ZOMEL", "1.1.0");
  ASSERT_TRUE(command("POST", "/refresh").is_null());
  ASSERT_TRUE(shows("//*[contains(@class,'sidebar')]"));
  click("//*[@role='tab'][normalize-space(.)='Updates']");
  const std::string card = test_id("installed-card-Font Collector");
  ASSERT_TRUE(shows(card + "//*[normalize-space(text())='Update available']"));
  EXPECT_TRUE(
      shows(test_id("installed-card-Layer Tools") + "//*[normalize-space(text())='Up to date']"));
  click(button(card, "Update to 1.1.0"));
  ASSERT_TRUE(shows(with_text("Font Collector updated to v1.1.0.")));
  EXPECT_TRUE(shows(card + "//*[normalize-space(text())='Up to date']"));
  EXPECT_TRUE(slurp(cep_dir() / "Font Collector" / "CSXS" / "manifest.xml")
                  .contains("ExtensionBundleVersion=\"1.1.0\""));

  // Uninstall the bundle: its folder goes, the card offers Install again.
  click("//*[@role='tab'][normalize-space(.)='Tools']");
  click(button(test_id("tool-card-Layer Tools"), "Uninstall"));
  ASSERT_TRUE(shows(with_text("Layer Tools successfully uninstalled.")));
  EXPECT_TRUE(shows(button(test_id("tool-card-Layer Tools"), "Install")));
  EXPECT_FALSE(stdfs::exists(plugin_dir() / "Layer Tools.plugin"));
  EXPECT_TRUE(stdfs::exists(cep_dir() / "Font Collector"));

  // The loyalty claim.
  click("//*[@role='tab'][normalize-space(.)='Loyalty']");
  const std::string form = test_id("loyalty-form");
  auto field = [&](const std::string& label) {
    return form + "//label[starts-with(normalize-space(.)," + json(label).dump() +
           ")]/following::input[1]";
  };
  type(field("Order number"), "4521");
  type(field("Order name"), "Ann Lee");
  type(field("Email"), email);
  click(form + "//input[@type='checkbox']");
  click(button(form, "Prove my loyalty"));
  ASSERT_TRUE(shows(with_text("Loyalty confirmed! We've emailed you a code.")));
  bool claimed = false;
  for (const auto& request : vendor_->requests()) {
    if (request.method != "POST" || request.path != "/api/v1/loyalty") continue;
    auto body = json::parse(request.body, nullptr, false);
    claimed = body.value("email", "") == email && body.value("orderName", "") == "Ann Lee" &&
              request.header("Authorization") == "Bearer " + identity["token"].get<std::string>();
  }
  EXPECT_TRUE(claimed) << "the claim did not reach the service with the user's details";

  // Rename through the avatar.
  click(test_id("avatar"));
  // No display name yet: the field starts empty. Type one and confirm with Enter.
  type("//input[@aria-label='Display name']", "Zoe Brown\uE007");
  ASSERT_TRUE(shows(with_text("Name successfully updated.")));
  EXPECT_TRUE(
      eventually([&] { return auth_->user(email)->value("customerName", "") == "Zoe Brown"; }));
  // The avatar shows a pen while the pointer rests on it; the initials show once it leaves.
  move_pointer_to(5, 300);
  EXPECT_TRUE(shows(test_id("avatar") + "//*[normalize-space(text())='ZB']"));

  // The menu's "Check for Updates…" emits this event; no update server answers here.
  auto emitted =
      driver_.invoke("plugin:event|emit", {{"event", "check-for-updates"}, {"payload", nullptr}});
  EXPECT_EQ(emitted[0], 200) << emitted;
  EXPECT_TRUE(shows(with_text("Couldn\u2019t check for updates.")));

  // A tool's panel connects to the bridge and has a report written.
  const stdfs::path reports = root_ / "reports";
  stdfs::create_directories(reports);
  json report_request = {
      {"type", "writeReport"},
      {"prefix", "ZOMEL"},
      {"data",
       {{"requestId", 7},
        {"reportBase", (reports / "Main_Report").string()},
        {"reportFormat", "all"},
        {"reportData",
         {{"date", "2026-12-17"},
          {"fileName", "Main.aep"},
          {"rootFolderPath", reports.string()},
          {"scope", "project"},
          {"collectedCompositions", {{{"name", "Main"}, {"isMaster", true}}}},
          {"numFiles", 1},
          {"numProxies", 0},
          {"sizeFiles", "1 KB"},
          {"footageFolderPath", (reports / "Footage").string()},
          {"collectedFiles", {{"a.png", "", 2048}}},
          {"renderers", {{"advanced3D", false}, {"classic3D", true}, {"cinema4D", false}}},
          {"effectsUsed", json::array()},
          {"fontsUsed", json::array()},
          {"comments", nullptr},
          {"renderFolderPath", nullptr}}}}}};
  std::optional<std::string> reply;
  ASSERT_TRUE(eventually([&] {
    reply = ask_bridge(report_request.dump());
    return reply.has_value();
  })) << "no answer from the bridge";
  auto answer = json::parse(*reply, nullptr, false);
  EXPECT_EQ(answer.value("success", false), true) << *reply;
  EXPECT_EQ(answer.value("requestId", 0), 7) << *reply;
  EXPECT_TRUE(slurp(reports / "Main_Report.txt").starts_with("COLLECTION REPORT\n"));
  EXPECT_TRUE(stdfs::exists(reports / "Main_Report.md"));

  // Sign out: back to the sign-in screen, the identity and the catalog cache are gone.
  ASSERT_TRUE(stdfs::exists(data_dir() / "void.json"));
  if (!shows(button("", "Log out"), 2s)) click(test_id("avatar"));
  click(button("", "Log out"));
  ASSERT_TRUE(shows(with_text("Welcome back")));
  EXPECT_TRUE(shows("//input[@placeholder='Purchase email']"));
  EXPECT_FALSE(stdfs::exists(data_dir() / "razur.json"));
  EXPECT_FALSE(stdfs::exists(data_dir() / "void.json"));
  // What is installed stays installed.
  EXPECT_TRUE(stdfs::exists(cep_dir() / "Font Collector" / "CSXS" / "manifest.xml"));

  // Quit from the menu-bar menu: the program ends and releases its single-instance socket.
  const stdfs::path socket = root_ / "co.jorvstudio.main.sock";
  ASSERT_TRUE(stdfs::exists(socket));
  ASSERT_TRUE(click_tray_item("Quit Jorv Studio"));
  EXPECT_TRUE(eventually([&] { return !stdfs::exists(socket); }));
}

}  // namespace
}  // namespace jorv::e2e
