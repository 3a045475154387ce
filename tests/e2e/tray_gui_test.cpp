// The menu-bar icon of the real executable on a private session bus and a virtual display: with a
// stand-in StatusNotifierWatcher the program registers its StatusNotifierItem, whose Activate
// brings the closed window back and whose exported menu works; without a watcher it shows the
// XEmbed status icon in a stand-in system tray, which answers the same clicks.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "e2e_support.h"
#include "stand_in_system_tray.h"
#include "stand_in_watcher.h"

namespace jorv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("jorv-tray");
    ASSERT_FALSE(root_.empty());
    use_private_folders(root_, root_);
    ASSERT_TRUE(bus_.start()) << "no session bus";
    // A display of its own: the stand-in system tray takes the display's tray selection, which
    // must not catch the icons of programs that other tests run at the same time.
    const char* display = ::getenv("DISPLAY");
    old_display_ = display ? display : "";
    ASSERT_TRUE(display_->start()) << "Xvfb could not start a virtual display";
  }

  void TearDown() override {
    driver_.stop();
    display_.reset();
    if (old_display_.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", old_display_.c_str(), 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void start_program() {
    std::string failed = driver_.start(JORV_STUDIO_EXE, 10s);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  bool shown_and_focused() {
    return driver_.execute("return [document.visibilityState, document.hasFocus()];") ==
           json::array({"visible", true});
  }

  // True when one of the program's top-level windows carries an icon of `size` pixels.
  static bool window_has_icon(int size) {
    std::string tree = output_of("xwininfo -root -children");
    std::regex window("(0x[0-9a-f]+) \"Jorv Studio\": \\(\"co\\.jorvstudio\\.main\"");
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), window);
         it != std::sregex_iterator(); ++it) {
      // xprop draws the icon ("Icon (32 x 32):") or lists its numbers ("= 32, 32, ...").
      std::string icon = output_of("xprop -id " + (*it)[1].str() + " _NET_WM_ICON");
      std::string n = std::to_string(size);
      if (icon.find("Icon (" + n + " x " + n + ")") != std::string::npos ||
          icon.find("= " + n + ", " + n + ", ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  void close_window() {
    ASSERT_EQ(driver_.invoke("plugin:window|close"), json::array({200, "null"}));
    ASSERT_TRUE(wait_until(
        [&] { return driver_.execute("return document.visibilityState;") == "hidden"; }, 10s));
  }

  std::filesystem::path root_;
  std::string old_display_;
  SessionBus bus_;
  std::optional<VirtualDisplay> display_{std::in_place};
  WebDriver driver_;
};

TEST_F(TrayE2E, ItemRegistersWithTheWatcherAndAnswersClicks) {
  StandInWatcher watcher;
  ASSERT_EQ(watcher.start(5s), "");
  // A system tray is there too; the registered item keeps the XEmbed icon away.
  StandInSystemTray tray;
  ASSERT_EQ(tray.start(), "");
  start_program();

  ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); }, 10s));
  auto items = status_notifier_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(watcher.registered(), std::vector<std::string>{items[0]});
  EXPECT_FALSE(tray.wait_for_icon(1s)) << "the fallback icon docked beside the item";
  auto property = [&](const std::string& name) {
    return output_of("gdbus call --session --dest " + items[0] +
                     " --object-path /StatusNotifierItem --method "
                     "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " +
                     name);
  };
  // The icon is the 44 x 44 pixel menu-bar image from the logomark.
  std::string pixmap = property("IconPixmap");
  EXPECT_NE(pixmap.find("[(44, 44, "), std::string::npos);
  // A template image takes the theme's text colour: every pixel has the same colour (not the
  // source's white), and the mark lives in the alpha channel.
  std::vector<std::string> bytes;
  std::regex byte("0x[0-9a-f]{2}");
  for (auto it = std::sregex_iterator(pixmap.begin(), pixmap.end(), byte);
       it != std::sregex_iterator(); ++it) {
    bytes.push_back(it->str());
  }
  ASSERT_EQ(bytes.size(), 44u * 44 * 4);
  std::set<std::string> colours, alphas;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    alphas.insert(bytes[i]);
    colours.insert(bytes[i + 1] + bytes[i + 2] + bytes[i + 3]);
  }
  EXPECT_EQ(colours.size(), 1u);
  EXPECT_NE(*colours.begin(), "0xff0xff0xff");
  EXPECT_GT(alphas.size(), 1u);
  // A left click is the window's, not the menu's.
  EXPECT_NE(property("ItemIsMenu").find("<false>"), std::string::npos);

  // The window carries the default window icon, 32 x 32 pixels.
  EXPECT_TRUE(window_has_icon(32));

  // Activate (the left click) brings the closed window back, shown and focused.
  close_window();
  ASSERT_TRUE(call_tray_item("Activate"));
  EXPECT_TRUE(wait_until([&] { return shown_and_focused(); }, 10s));
  EXPECT_EQ(tray.menus(), 0) << "a left click opened the menu";

  // A middle click does nothing; the window stays closed.
  close_window();
  int menus = tray.menus();
  ASSERT_TRUE(call_tray_item("SecondaryActivate"));
  // ContextMenu (the right click) opens the menu, here at the point the panel names.
  ASSERT_TRUE(call_tray_item("ContextMenu"));
  EXPECT_TRUE(wait_until([&] { return tray.menus() == menus + 1; }, 10s));
  EXPECT_EQ(driver_.execute("return document.visibilityState;"), "hidden");

  // The exported menu: "Check for Updates…" shows the window and the page, which listens for
  // the event, hears it.
  driver_.execute(
      "window.__seen = [];"
      "window.__JORV_IPC__ = {dispatch(m) { window.__seen.push([m.event, m.payload]); }};");
  ASSERT_EQ(driver_.invoke(
                "plugin:event|listen",
                {{"event", "check-for-updates"}, {"target", {{"kind", "Any"}}}, {"handler", 1}})[0],
            200);
  ASSERT_TRUE(click_tray_item("Check for Updates\u2026"));
  EXPECT_TRUE(wait_until(
      [&] {
        json seen = driver_.execute("return window.__seen;");
        return seen.is_array() && seen.size() > 0 &&
               std::find(seen.begin(), seen.end(), json::array({"check-for-updates", nullptr})) !=
                   seen.end();
      },
      10s));
  EXPECT_EQ(driver_.execute("return document.visibilityState;"), "visible");

  // A watcher that restarts learns of the item again.
  watcher.stop();
  StandInWatcher restarted;
  ASSERT_EQ(restarted.start(5s), "");
  EXPECT_TRUE(wait_until([&] { return restarted.registered() == items; }, 10s));

  ASSERT_TRUE(click_tray_item("Quit Jorv Studio"));
}

TEST_F(TrayE2E, WithoutAWatcherTheStatusIconAnswersClicks) {
  StandInSystemTray tray;
  ASSERT_EQ(tray.start(), "");
  start_program();
  ASSERT_TRUE(tray.wait_for_icon(10s)) << "no icon docked in the system tray";

  // A left click on the icon brings the closed window back, shown and focused.
  close_window();
  ASSERT_TRUE(tray.click(1));
  EXPECT_TRUE(wait_until([&] { return shown_and_focused(); }, 10s));
  EXPECT_EQ(tray.menus(), 0) << "a left click opened the menu";

  // A right click opens the menu and leaves the closed window alone.
  close_window();
  int menus = tray.menus();
  ASSERT_TRUE(tray.click(3));
  EXPECT_TRUE(wait_until([&] { return tray.menus() == menus + 1; }, 10s));
  EXPECT_EQ(driver_.execute("return document.visibilityState;"), "hidden");

  // The menu is still exported, and works, with no watcher on the bus.
  ASSERT_TRUE(click_tray_item("Quit Jorv Studio"));
}

}  // namespace
}  // namespace jorv::e2e
