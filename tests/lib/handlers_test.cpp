/*
 * Plays user actions such as closing the window, clicking the tray icon and choosing tray items,
 * and checks which shell calls follow and in what order. `start_plain` starts an application and
 * marks the end of its call log, and `new_calls` returns what came after the mark. Tests that
 * first hide the window move the mark again, so that only the action under test is compared.
 */
#include "lib/handlers.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "config/settings.h"

namespace jorv::lib {
namespace {

using shell::ActivationPolicy;
using shell::TrayIconEvent;

class HandlersTest : public testing::AppTest {
 protected:
  // Starts an ordinary application and forgets what the start itself did.
  void start_plain(bool with_window = true) {
    // Written before the start so that the application comes up with a known preference and not
    // with none.
    write_prefs_text(R"({"launch_in_background":false})");
    ASSERT_TRUE(start({"jorv"}, with_window).has_value());
    calls_before_ = shell().calls().size();
    // The login fake outlives a restart of the shell, so calls made by the start are cleared here.
    login_.calls.clear();
  }
  std::vector<std::string> new_calls() {
    // Kept in a local so that both iterators come from the same container.
    auto all = shell().calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(calls_before_), all.end()};
  }
  std::size_t calls_before_ = 0;
};

TEST_F(HandlersTest, CloseRequestHidesTheWindowAndTheDockIcon) {
  start_plain();
  shell().user_request_close("main");
  auto main = shell().window("main");
  ASSERT_TRUE(main) << "the window is kept";
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(shell().activation_policy(), ActivationPolicy::accessory);
  EXPECT_TRUE(shell().tray().has_value());
  // Closing does not end the application; the tray icon remains as the way back to the window.
  EXPECT_FALSE(shell().exit_code());
  EXPECT_EQ(new_calls(),
            (std::vector<std::string>{"window_hide main", "set_activation_policy accessory"}));
}

TEST_F(HandlersTest, OtherWindowEventsDoNothing) {
  start_plain();
  for (auto kind : {shell::WindowEvent::Kind::focused, shell::WindowEvent::Kind::unfocused,
                    shell::WindowEvent::Kind::resized, shell::WindowEvent::Kind::moved}) {
    EXPECT_TRUE(shell().deliver_window_event("main", kind));
  }
  EXPECT_TRUE(new_calls().empty());
}

TEST_F(HandlersTest, OnlyALeftClickReleaseBringsTheWindowBack) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  struct Case {
    TrayIconEvent event;
    bool shows;
    bool opens_menu;
  };
  const Case cases[] = {
      {{K::click, B::left, S::up}, true, false},
      {{K::click, B::left, S::down}, false, false},
      {{K::click, B::right, S::up}, false, true},
      {{K::click, B::middle, S::up}, false, false},
      {{K::double_click, B::left, S::up}, false, false},
      {{K::enter, B::left, S::up}, false, false},
      {{K::move, B::left, S::up}, false, false},
      {{K::leave, B::left, S::up}, false, false},
  };
  for (const Case& c : cases) {
    // Each case restarts and hides the window, so a case that showed it cannot affect the next.
    start_plain();
    shell().user_request_close("main");
    calls_before_ = shell().calls().size();
    // The return value tells whether the event opens the tray menu, which only the released right
    // button does here.
    EXPECT_EQ(shell().user_tray_icon_event(c.event), c.opens_menu);
    if (c.shows) {
      EXPECT_EQ(new_calls(), (std::vector<std::string>{"window_show main", "window_set_focus main",
                                                       "set_activation_policy regular"}));
      EXPECT_TRUE(shell().window("main")->visible);
      EXPECT_TRUE(shell().window("main")->focused);
    } else {
      EXPECT_TRUE(new_calls().empty());
      EXPECT_FALSE(shell().window("main")->visible);
    }
  }
}

TEST_F(HandlersTest, CheckForUpdatesShowsTheWindowThenEmits) {
  start_plain();
  shell().user_request_close("main");
  calls_before_ = shell().calls().size();
  shell().user_choose_tray_item("check_for_updates");
  // The window is shown before the event is emitted, and the exact list also rules out a second
  // emit.
  EXPECT_EQ(new_calls(),
            (std::vector<std::string>{"window_show main", "window_set_focus main",
                                      "set_activation_policy regular", "emit check-for-updates"}));
  ASSERT_EQ(shell().emitted().size(), 1u);
  EXPECT_EQ(shell().emitted()[0].name, "check-for-updates");
  EXPECT_TRUE(shell().emitted()[0].payload.is_null());
}

TEST_F(HandlersTest, CheckForUpdatesWithoutAWindowDoesNothing) {
  start_plain(/*with_window=*/false);
  shell().user_choose_tray_item("check_for_updates");
  EXPECT_TRUE(new_calls().empty());
  EXPECT_TRUE(shell().emitted().empty());
  // A left click, which would bring a window back, has no effect either when there is none.
  shell().user_tray_icon_event(
      {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up});
  EXPECT_TRUE(new_calls().empty());
}

TEST_F(HandlersTest, CheckForUpdatesEmitsEvenWhenShowingFails) {
  start_plain();
  // The named shell calls now fail, yet the event must go out once: showing the window is not a
  // condition for emitting.
  shell().fail("window_show");
  shell().fail("set_activation_policy");
  shell().user_choose_tray_item("check_for_updates");
  EXPECT_EQ(shell().emitted().size(), 1u);
}

TEST_F(HandlersTest, StartOnLoginFlipsTheFacility) {
  struct Case {
    bool enabled;
    bool query_fails;
    std::vector<std::string> calls;
  };
  // In the third case the facility is on but cannot be asked. A failed query counts as off, so the
  // item calls enable.
  const Case cases[] = {
      {true, false, {"is_enabled", "disable"}},
      {false, false, {"is_enabled", "enable"}},
      {true, true, {"is_enabled", "enable"}},
  };
  for (const Case& c : cases) {
    start_plain();
    // Set after the start, so that the start does not run with these answers.
    login_.enabled = c.enabled;
    login_.query_fails = c.query_fails;
    shell().user_choose_tray_item("start_on_login");
    EXPECT_EQ(login_.calls, c.calls);
  }
}

TEST_F(HandlersTest, LaunchInBackgroundWritesTheNegatedPreference) {
  ASSERT_TRUE(start({"jorv"}).has_value());
  // With no file the preference counts as false, so the first choice writes true and the second
  // turns it back to false. Unreadable text also counts as false, and the next choice writes true.
  std::filesystem::remove(prefs_file());
  shell().user_choose_tray_item("launch_in_background");
  EXPECT_EQ(fs::read_text(prefs_file()).value(), R"({"launch_in_background":true})");
  shell().user_choose_tray_item("launch_in_background");
  EXPECT_EQ(fs::read_text(prefs_file()).value(), R"({"launch_in_background":false})");
  write_prefs_text("garbage");
  shell().user_choose_tray_item("launch_in_background");
  EXPECT_EQ(fs::read_text(prefs_file()).value(), R"({"launch_in_background":true})");
}

TEST_F(HandlersTest, QuitDocumentationAndUnknownIds) {
  start_plain();
  shell().user_choose_tray_item("documentation");
  EXPECT_EQ(opened_, std::vector<std::string>{config::settings::kDocsUrl});
  // "check-for-updates" with hyphens is the emitted event's name; the tray item's id has
  // underscores, so this one is unknown too.
  for (const char* id : {"nothing", "", "QUIT", "check-for-updates"}) {
    shell().user_choose_tray_item(id);
  }
  handle_tray_menu_event(app(), {"quit "});
  // These checks must come before the real quit below, since they show that none of the unknown
  // ids, including "quit " with a space, did anything.
  EXPECT_TRUE(new_calls().empty());
  EXPECT_FALSE(shell().exit_code());
  EXPECT_TRUE(login_.calls.empty());
  shell().user_choose_tray_item("quit");
  EXPECT_EQ(shell().exit_code(), 0);
}

TEST_F(HandlersTest, SecondInstanceShowsTheWindowAndLeavesTheDockIcon) {
  start_plain();
  shell().user_request_close("main");
  calls_before_ = shell().calls().size();
  // Called directly with arguments and a folder, neither of which changes the result: even
  // --autostart shows the window.
  handle_second_instance(app(), {"jorv", "--autostart"}, "/somewhere");
  EXPECT_EQ(new_calls(), (std::vector<std::string>{"window_show main", "window_set_focus main"}));
  EXPECT_TRUE(shell().window("main")->visible);
  // Unlike a click on the tray icon, this path leaves the activation policy at accessory.
  EXPECT_EQ(shell().activation_policy(), ActivationPolicy::accessory);
}

}  // namespace
}  // namespace jorv::lib
