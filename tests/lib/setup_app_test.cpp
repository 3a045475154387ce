/*
 * Starts the application on a test shell and inspects what setup made of it: window visibility,
 * activation policy, application menu, tray, launch-at-login calls and the number of bridge starts
 * in spawned_. Each test arranges prefs.json, login_ or a changed shell first and then calls
 * start(), because setup reads them during the start. Several tests start more than once and reset
 * the recorded state between starts. Failures fall into two groups, those that end the start
 * before the bridge and those that it survives.
 */
#include "lib/setup_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "app_fixture.h"
#include "lib/tray_icon.h"
#include "shell/png.h"

namespace jorv::lib {
namespace {

using shell::ActivationPolicy;
using shell::MenuItem;
using shell::Predefined;

class SetupAppTest : public testing::AppTest {};

// Two conditions must hold together: one argument equals --autostart exactly, and prefs.json holds
// a true launch_in_background. Different case, a suffix, a single dash or a trailing space all
// make the argument an ordinary one.
TEST_F(SetupAppTest, BackgroundStartNeedsTheExactArgumentAndThePreference) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> prefs;  // none: no prefs.json
    bool background;
  };
  const Case cases[] = {
      {{"jorv", "--autostart"}, R"({"launch_in_background":true})", true},
      {{"jorv", "--other", "--autostart"}, R"({"launch_in_background":true})", true},
      {{"--autostart"}, R"({"launch_in_background":true})", true},  // the program path counts
      {{"jorv", "--autostart"}, R"({"launch_in_background":false})", false},
      {{"jorv", "--autostart"}, std::nullopt, false},
      {{"jorv", "--autostart"}, "not json", false},
      {{"jorv", "--AUTOSTART"}, R"({"launch_in_background":true})", false},
      {{"jorv", "--autostart=1"}, R"({"launch_in_background":true})", false},
      {{"jorv", "-autostart"}, R"({"launch_in_background":true})", false},
      {{"jorv", "--autostart "}, R"({"launch_in_background":true})", false},
      {{"jorv"}, R"({"launch_in_background":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " prefs " + c.prefs.value_or("(none)"));
    // Removing the whole folder keeps the prefs.json of the previous case from reaching a case
    // that expects none.
    std::filesystem::remove_all(data_dir());
    if (c.prefs) write_prefs_text(*c.prefs);
    spawned_ = 0;
    ASSERT_TRUE(start(c.args).has_value());
    auto main = shell().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->visible, !c.background);
    // An ordinary start leaves the policy unset instead of choosing one, hence the empty optional.
    EXPECT_EQ(shell().activation_policy(),
              c.background ? std::optional(ActivationPolicy::accessory) : std::nullopt);
    EXPECT_TRUE(shell().tray().has_value());
    EXPECT_EQ(spawned_, 1) << "the bridge starts in every case";
  }
}

TEST_F(SetupAppTest, ApplicationMenuPutsTheProductSubmenuFirst) {
  ASSERT_TRUE(start({"jorv"}).has_value());
  shell::Menu menu = shell().current_app_menu();
  ASSERT_TRUE(shell().app_menu_set());
  // The new product submenu plus the five titles checked at the end make six; seven would mean it
  // had been put in front of the default one instead of replacing it.
  ASSERT_EQ(menu.items.size(), 6u) << "the default product submenu was replaced";
  const MenuItem& product = menu.items[0];
  EXPECT_EQ(product.kind, MenuItem::Kind::submenu);
  EXPECT_EQ(product.text, "Jorv Studio");
  EXPECT_TRUE(product.enabled);
  std::vector<Predefined> kinds;
  for (const MenuItem& item : product.items) {
    EXPECT_EQ(item.kind, MenuItem::Kind::predefined);
    kinds.push_back(item.predefined);
  }
  EXPECT_EQ(kinds,
            (std::vector<Predefined>{Predefined::about, Predefined::separator, Predefined::hide,
                                     Predefined::hide_others, Predefined::show_all,
                                     Predefined::separator, Predefined::quit}));
  const MenuItem& about = product.items[0];
  EXPECT_EQ(about.text, "") << "the shell's default label";
  ASSERT_TRUE(about.about);
  EXPECT_EQ(about.about->name, "Jorv Studio");
  EXPECT_EQ(about.about->version, "1.0.4");
  // The year is asked for again instead of written out, so the expectation moves with the
  // calendar. The next test pins the wording with a fixed year.
  EXPECT_EQ(about.about->copyright, about_notice(local_year()));
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < menu.items.size(); ++i) rest.push_back(menu.items[i].text);
  EXPECT_EQ(rest, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
}

TEST_F(SetupAppTest, AboutNoticeEndsInTheGivenYear) {
  EXPECT_TRUE(about_notice(2031).ends_with("2031 Jorv Studio"));
  // The range starts at 2024 and is joined by an en dash, so a plain hyphen would not match.
  EXPECT_NE(about_notice(2031).find("2024\u20132031"), std::string::npos);
}

TEST_F(SetupAppTest, DefaultMenuWithoutALeadingSubmenuKeepsItsFirstItem) {
  // The first default item is a normal one, not a submenu, so there is nothing to replace: the
  // product submenu goes in front and two items become three.
  shell::Menu odd{{shell::normal_item("x", "X"), shell::submenu("Edit", true, {})}};
  ASSERT_TRUE(start({"jorv"}, true, [&](auto& s) { s.set_default_app_menu(odd); }).has_value());
  shell::Menu menu = shell().current_app_menu();
  ASSERT_EQ(menu.items.size(), 3u);
  EXPECT_EQ(menu.items[0].text, "Jorv Studio");
  EXPECT_EQ(menu.items[1].id, "x");
  EXPECT_EQ(menu.items[2].text, "Edit");
}

// Pins the tray order that other tests rely on when they index items 3 (start_on_login) and 4
// (launch_in_background). Because prefs.json exists, the start does not switch launch at login on
// by itself, so the mark on item 3 reflects login_.enabled.
TEST_F(SetupAppTest, TrayMenuItemsIdsLabelsAndOrder) {
  login_.enabled = true;
  write_prefs_text(R"({"launch_in_background":true})");
  ASSERT_TRUE(start({"jorv"}).has_value());
  auto tray = shell().tray();
  ASSERT_TRUE(tray);
  struct Expected {
    MenuItem::Kind kind;
    std::string id;
    std::string text;
    bool checked;
    std::optional<std::string> accelerator;
  };
  const Expected expected[] = {
      {MenuItem::Kind::normal, "check_for_updates", "Check for Updates\u2026", false, {}},
      {MenuItem::Kind::normal, "documentation", "Documentation", false, {}},
      {MenuItem::Kind::predefined, "", "", false, {}},
      {MenuItem::Kind::check, "start_on_login", "Start on login", true, {}},
      {MenuItem::Kind::check, "launch_in_background", "Launch in background", true, {}},
      {MenuItem::Kind::predefined, "", "", false, {}},
      {MenuItem::Kind::normal, "quit", "Quit Jorv Studio", false, "cmd+q"},
  };
  ASSERT_EQ(tray->menu.items.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const MenuItem& item = tray->menu.items[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(item.kind, expected[i].kind);
    EXPECT_EQ(item.id, expected[i].id);
    EXPECT_EQ(item.text, expected[i].text);
    EXPECT_EQ(item.checked, expected[i].checked);
    EXPECT_EQ(item.accelerator, expected[i].accelerator);
    EXPECT_TRUE(item.enabled);
    // Separators carry no id or text, so the predefined type is what tells them from other
    // predefined items.
    if (item.kind == MenuItem::Kind::predefined) {
      EXPECT_EQ(item.predefined, Predefined::separator);
    }
  }
  EXPECT_EQ(tray->icon.width, 44u);
  EXPECT_EQ(tray->icon.height, 44u);
  EXPECT_TRUE(tray->icon_as_template);
  EXPECT_EQ(tray->symbolic_icon, std::string(tray_icon_symbolic_svg()));
  EXPECT_FALSE(tray->show_menu_on_left_click);
  EXPECT_FALSE(tray->tooltip);
  EXPECT_FALSE(tray->title);
}

TEST_F(SetupAppTest, TrayIconIsAWhiteTemplateImage) {
  auto png = tray_icon_png();
  auto image = shell::decode_png(png);
  ASSERT_TRUE(image.has_value()) << image.error();
  bool drawn = false;
  // Pixels are four bytes, RGBA. The colour must be white even where a pixel is transparent, since
  // the shape lies in the alpha channel alone; drawn rules out an image that is transparent
  // throughout.
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    ASSERT_EQ(image->rgba[i], 255);
    ASSERT_EQ(image->rgba[i + 1], 255);
    ASSERT_EQ(image->rgba[i + 2], 255);
    drawn |= image->rgba[i + 3] != 0;
  }
  EXPECT_TRUE(drawn);
  std::vector<std::uint8_t> damaged(png.begin(), png.end());
  // Inverts one byte in the middle of the file. PNG chunks carry a CRC, which lets a decoder
  // notice such damage instead of returning a wrong picture.
  damaged[damaged.size() / 2] ^= 0xff;
  EXPECT_FALSE(shell::decode_png(damaged).has_value());
}

TEST_F(SetupAppTest, LaunchAtLoginIsSwitchedOnWhilePrefsJsonIsMissing) {
  // First start: switched on, then queried for the check mark.
  ASSERT_TRUE(start({"jorv"}).has_value());
  // The order matters: a query made before the switch would leave the check mark off on the very
  // first start.
  EXPECT_EQ(login_.calls, (std::vector<std::string>{"enable", "is_enabled"}));
  EXPECT_TRUE(shell().tray()->menu.items[3].checked);

  // The user switches it off; still no prefs.json, so the next start switches it on again.
  login_.enabled = false;
  // Emptied so that the comparison below covers the second start alone.
  login_.calls.clear();
  ASSERT_TRUE(start({"jorv"}).has_value());
  EXPECT_EQ(login_.calls, (std::vector<std::string>{"enable", "is_enabled"}));

  // Once "Launch in background" has written the file, starts leave launch at login alone.
  write_prefs_text(R"({"launch_in_background":false})");
  login_.enabled = false;
  login_.calls.clear();
  ASSERT_TRUE(start({"jorv"}).has_value());
  // The stored value is false, yet the file's presence is enough: the start only queries, and the
  // user's choice stays.
  EXPECT_EQ(login_.calls, (std::vector<std::string>{"is_enabled"}));
  EXPECT_FALSE(shell().tray()->menu.items[3].checked);
}

// Temporaries of state files that a killed run left are cleared at start once they are an hour
// old; a younger one may be another writer's replacement under way.
TEST_F(SetupAppTest, StaleStateFileTemporariesAreRemovedAtStart) {
  ASSERT_TRUE(fs::create_dir_all(data_dir()).has_value());
  // Both names have the same shape, a dot, the state file's name, twelve hex digits and .tmp, so
  // only age separates them. The real razur.json must survive as well.
  const std::string old_one = ".razur.json.0a1b2c3d4e5f.tmp";
  const std::string young_one = ".void.json.9f8e7d6c5b4a.tmp";
  for (const auto& name : {old_one, young_one, std::string("razur.json")}) {
    ASSERT_TRUE(fs::write_file(data_dir() / name, "{}").has_value());
  }
  // 3700 seconds is 100 past the hour, enough to count as stale. The two entries set the access
  // and the modification time.
  const timespec aged[2] = {{::time(nullptr) - 3700, 0}, {::time(nullptr) - 3700, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (data_dir() / old_one).c_str(), aged, 0), 0);

  ASSERT_TRUE(start({"jorv"}).has_value());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / old_one));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / young_one));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "razur.json"));
}

TEST_F(SetupAppTest, AFailedQueryLeavesStartOnLoginUnchecked) {
  login_.query_fails = true;
  ASSERT_TRUE(start({"jorv"}).has_value());
  // With no prefs.json the start also switches launch at login on, but the mark follows the query,
  // and a failed query counts as off.
  EXPECT_FALSE(shell().tray()->menu.items[3].checked);
}

TEST_F(SetupAppTest, WithoutADataDirectoryTheStartGoesOn) {
  // A file where the data folder's parent should be: the folder cannot be created.
  ASSERT_TRUE(fs::write_file(root_ / "share", "").has_value());
  ASSERT_TRUE(start({"jorv", "--autostart"}).has_value());
  // A data folder that cannot be created is not treated as a missing prefs.json, so enable is not
  // called. The preference reads as false, which is why the window shows despite --autostart.
  EXPECT_EQ(login_.calls, (std::vector<std::string>{"is_enabled"}));
  EXPECT_FALSE(shell().tray()->menu.items[4].checked);
  EXPECT_TRUE(shell().window("main")->visible);
  EXPECT_EQ(spawned_, 1);
}

// Each operation is made to fail in turn, and its text must arrive behind the fixed prefix, for
// example ending in "setup hook: create_tray failed". A spawned_ of 0 shows that the bridge starts
// only after the menu and the tray are in place.
TEST_F(SetupAppTest, MenuAndTrayFailuresAreFatalAndStopBeforeTheBridge) {
  for (const char* operation : {"app_menu", "set_app_menu", "create_tray"}) {
    SCOPED_TRACE(operation);
    spawned_ = 0;
    auto outcome = start({"jorv"}, true, [&](auto& s) { s.fail(operation); });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), std::string("Failed to setup app: error encountered during setup "
                                           "hook: ") +
                                   operation + " failed");
    EXPECT_EQ(spawned_, 0);
  }
}

TEST_F(SetupAppTest, IgnoredFailuresDoNotStopTheStart) {
  // The preference and the argument together select the background start, which is the path that
  // sets the policy and hides the window; an ordinary start would not exercise these failures.
  write_prefs_text(R"({"launch_in_background":true})");
  auto outcome = start({"jorv", "--autostart"}, true, [](auto& s) {
    s.fail("set_activation_policy");
    s.fail("window_hide");
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(spawned_, 1);
}

}  // namespace
}  // namespace jorv::lib
