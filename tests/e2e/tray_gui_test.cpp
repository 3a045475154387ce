// The menu-bar icon of the real executable on a private session bus and a virtual display: with a
// stand-in StatusNotifierWatcher the program registers its StatusNotifierItem, whose Activate
// brings the closed window back and whose exported menu works; without a watcher it shows the
// XEmbed status icon in a stand-in system tray, which answers the same clicks and draws its mark in
// the tray's text colour, or, on a tray that names none, so that it shows on black and on white.
// Quitting from the menu ends the program cleanly either way.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "config/icons/icons.h"
#include "e2e_support.h"
#include "program_fixture.h"
#include "shell/png.h"
#include "stand_in_system_tray.h"
#include "stand_in_watcher.h"
#include "stand_in_xsettings.h"

namespace jorv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The program started on its own, without a driver, so that its standard error can be read; it
// never outlives the test, whose successor needs the bridge's port.
class Program {
 public:
  explicit Program(std::filesystem::path log)
      : log_(std::move(log)), pid_(spawn({JORV_STUDIO_EXE}, log_)) {}
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, 60s);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }

  // Chooses Quit in the menu-bar menu as the user does: the program must end at once with
  // status 0, and without a warning or critical from GLib on its way out.
  void quit_from_menu() {
    ASSERT_TRUE(wait_until([] { return click_tray_item("Quit Jorv Studio"); }, 60s));
    std::optional<int> status = wait_exit(pid_, 60s);
    if (status) pid_ = -1;
    std::string output = slurp(log_);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(glib_complaints(output), std::vector<std::string>{}) << output;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_;
};

// How many of the docked icon's pixels have exactly this colour (0xRRGGBB).
long pixels_of(StandInSystemTray& tray, std::uint32_t colour) {
  auto pixels = tray.icon_pixels();
  return std::count(pixels.begin(), pixels.end(), colour);
}

// A colour's relative luminance and two colours' contrast ratio, as the web's accessibility
// guidelines define them.
double luminance(std::uint32_t colour) {
  double sum = 0;
  const double weights[3] = {0.2126, 0.7152, 0.0722};
  for (int c = 0; c < 3; ++c) {
    double value = double((colour >> (16 - 8 * c)) & 0xff) / 255;
    value = value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    sum += weights[c] * value;
  }
  return sum;
}

double contrast(std::uint32_t a, std::uint32_t b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How the mark's outline stands out from the tray: the mark's outer pixels are those that are not
// the `background` but touch it. Each counts with the best contrast with the background among
// itself and the mark's pixels around it, which looks past the smoothing of the outline's last
// pixel; the lowest along the outline is given, 0 when nothing is drawn.
double outline_contrast(const std::vector<std::uint32_t>& pixels, std::uint32_t background) {
  const int side = int(std::lround(std::sqrt(double(pixels.size()))));
  auto at = [&](int x, int y) -> std::optional<std::uint32_t> {
    if (x < 0 || y < 0 || x >= side || y >= side) return std::nullopt;
    return pixels[std::size_t(y) * side + x];
  };
  std::optional<double> lowest;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      if (at(x, y) == background) continue;
      if (at(x - 1, y) != background && at(x + 1, y) != background && at(x, y - 1) != background &&
          at(x, y + 1) != background) {
        continue;
      }
      double best = 1;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (auto near = at(x + dx, y + dy); near && *near != background) {
            best = std::max(best, contrast(*near, background));
          }
        }
      }
      lowest = std::min(lowest.value_or(best), best);
    }
  }
  return lowest.value_or(0);
}

// Adwaita's text colours in its light and dark variants.
constexpr std::uint32_t kLightThemeText = 0x2e3436, kDarkThemeText = 0xeeeeec;

// A display of its own: the stand-in system tray takes the display's tray selection, which must not
// catch the icons of programs that other tests run at the same time.
class TrayE2E : public ProgramE2E {
 protected:
  TrayE2E() : ProgramE2E("jorv-tray") {}

  void start_program() {
    std::string failed = driver_.start(JORV_STUDIO_EXE, 60s);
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

  // The text of a string property as gdbus prints it ("(<'text'>,)").
  static std::string string_value(const std::string& reply) {
    std::smatch value;
    if (!std::regex_search(reply, value, std::regex("<'([^']*)'>"))) return "<not a string>";
    return value[1].str();
  }

  // Draws the icon `name` from `folder` as a GTK panel does, in the default theme's light or dark
  // style, and checks that it shows the menu-bar icon's mark in that style's text colour.
  void expect_drawn_in_text_colour(const std::filesystem::path& folder, const std::string& name,
                                   const std::string& style) {
    SCOPED_TRACE(style);
    std::filesystem::path png = root_ / (style + ".png");
    std::string out = output_of(std::string(DRAW_SYMBOLIC_ICON) + " " + folder.string() + " " +
                                name + " " + style + " 44 " + png.string());
    std::smatch lines;
    ASSERT_TRUE(std::regex_search(out, lines, std::regex(R"((.*)\n([0-9a-f]{6})\n(\w+)\n)")))
        << out;
    EXPECT_EQ(lines[1].str(), (folder / (name + ".svg")).string());
    EXPECT_EQ(lines[3].str(), "symbolic");
    unsigned colour = std::stoul(lines[2].str(), nullptr, 16);
    std::ifstream in(png, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto drawn = shell::decode_png(bytes);
    ASSERT_TRUE(drawn.has_value()) << drawn.error();
    auto mark = shell::decode_png(config::icons::tray_icon_png());
    ASSERT_TRUE(mark.has_value());
    ASSERT_EQ(drawn->width, mark->width);
    ASSERT_EQ(drawn->height, mark->height);
    int worst_alpha = 0, worst_colour = 0;
    for (std::size_t i = 0; i < drawn->rgba.size(); i += 4) {
      worst_alpha = std::max(worst_alpha, std::abs(drawn->rgba[i + 3] - mark->rgba[i + 3]));
      if (drawn->rgba[i + 3] < 128) continue;
      for (int c = 0; c < 3; ++c) {
        int want = int((colour >> (16 - 8 * c)) & 0xff);
        worst_colour = std::max(worst_colour, std::abs(drawn->rgba[i + c] - want));
      }
    }
    EXPECT_LE(worst_alpha, 3) << "the drawn icon is not the menu-bar icon's mark";
    EXPECT_LE(worst_colour, 2) << "the mark is not in the text colour " << lines[2].str();
  }

  // A dark theme of the user's own, named "DarkDesk", which the desktop can switch to while the
  // program runs.
  void add_dark_theme() {
    std::filesystem::path dark_theme = root_ / "data/themes/DarkDesk/gtk-3.0";
    std::filesystem::create_directories(dark_theme);
    std::ofstream(dark_theme / "gtk.css")
        << "@import url(\"resource:///org/gtk/libgtk/theme/Adwaita/gtk-contained-dark.css\");\n";
  }

  void close_window() {
    ASSERT_EQ(driver_.invoke("plugin:window|close"), json::array({200, "null"}));
    ASSERT_TRUE(wait_until(
        [&] { return driver_.execute("return document.visibilityState;") == "hidden"; }, 60s));
  }
};

TEST_F(TrayE2E, ItemRegistersWithTheWatcherAndAnswersClicks) {
  StandInWatcher watcher;
  ASSERT_EQ(watcher.start(60s), "");
  // A system tray is there too; the registered item keeps the XEmbed icon away.
  StandInSystemTray tray;
  ASSERT_EQ(tray.start(), "");
  start_program();

  ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); }, 60s));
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
  // No title: the item is its icon alone.
  EXPECT_EQ(string_value(property("Title")), "");

  // Panels look the icon up by name in the item's folder, a private one of the program's, and
  // draw a symbolic icon in their own text colour, light on a dark panel and dark on a light one.
  std::string icon_name = string_value(property("IconName"));
  std::filesystem::path folder = string_value(property("IconThemePath"));
  EXPECT_TRUE(icon_name.ends_with("-symbolic")) << icon_name;
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  expect_drawn_in_text_colour(folder, icon_name, "light");
  expect_drawn_in_text_colour(folder, icon_name, "dark");

  // The window carries the default window icon, 32 x 32 pixels.
  EXPECT_TRUE(window_has_icon(32));

  // Activate (the left click) brings the closed window back, shown and focused.
  close_window();
  ASSERT_TRUE(call_tray_item("Activate"));
  EXPECT_TRUE(wait_until([&] { return shown_and_focused(); }, 60s));
  EXPECT_EQ(tray.menus(), 0) << "a left click opened the menu";

  // A middle click does nothing; the window stays closed.
  close_window();
  int menus = tray.menus();
  ASSERT_TRUE(call_tray_item("SecondaryActivate"));
  // ContextMenu (the right click) opens the menu at the point the panel names, which need not be
  // where the pointer is (a panel worked from the keyboard).
  tray.move_pointer(5, 5);
  output_of("gdbus call --session --dest " + items[0] +
            " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.ContextMenu "
            "300 200");
  EXPECT_TRUE(wait_until([&] { return tray.menus() == menus + 1; }, 60s));
  auto corners = tray.menu_corners();
  EXPECT_NE(std::find(corners.begin(), corners.end(), std::pair{300, 200}), corners.end())
      << "the menu did not open at the point the panel named";
  EXPECT_EQ(driver_.execute("return document.visibilityState;"), "hidden");

  // The exported menu carries Quit's shortcut, which the panel shows beside it.
  std::string layout = output_of("gdbus call --session --dest " + items[0] + " --object-path " +
                                 tray_menu_path(items[0]) +
                                 " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
  std::smatch quit;
  ASSERT_TRUE(
      std::regex_search(layout, quit, std::regex(R"(\{[^}]*'label': <'Quit Jorv Studio'>[^}]*\})")))
      << layout;
  EXPECT_NE(quit.str().find("'shortcut': <[['Control', 'q']]>"), std::string::npos) << quit.str();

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
      60s));
  EXPECT_EQ(driver_.execute("return document.visibilityState;"), "visible");

  // A watcher that restarts learns of the item again.
  watcher.stop();
  StandInWatcher restarted;
  ASSERT_EQ(restarted.start(60s), "");
  EXPECT_TRUE(wait_until([&] { return restarted.registered() == items; }, 60s));

  // The icon's folder goes with the program.
  ASSERT_TRUE(click_tray_item("Quit Jorv Studio"));
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(folder); }, 60s));
}

TEST_F(TrayE2E, WithoutAWatcherTheStatusIconAnswersClicks) {
  StandInSystemTray tray;
  constexpr std::uint32_t kTrayText = 0x3366ff;
  ASSERT_EQ(tray.start(kTrayText), "");
  start_program();
  ASSERT_TRUE(tray.wait_for_icon(60s)) << "no icon docked in the system tray";
  // The status icon is the same symbolic icon, drawn in the tray's text colour.
  EXPECT_TRUE(wait_until(
      [&] {
        auto pixels = tray.icon_pixels();
        return std::count(pixels.begin(), pixels.end(), kTrayText) > 50;
      },
      60s))
      << "the status icon is not drawn in the tray's text colour";

  // A left click on the icon brings the closed window back, shown and focused.
  close_window();
  ASSERT_TRUE(tray.click(1));
  EXPECT_TRUE(wait_until([&] { return shown_and_focused(); }, 60s));
  EXPECT_EQ(tray.menus(), 0) << "a left click opened the menu";

  // A right click opens the menu and leaves the closed window alone.
  close_window();
  int menus = tray.menus();
  ASSERT_TRUE(tray.click(3));
  EXPECT_TRUE(wait_until([&] { return tray.menus() == menus + 1; }, 60s));
  EXPECT_EQ(driver_.execute("return document.visibilityState;"), "hidden");

  // The menu is still exported, and works, with no watcher on the bus.
  ASSERT_TRUE(click_tray_item("Quit Jorv Studio"));
}

TEST_F(TrayE2E, QuittingFromTheMenuEndsTheProgramCleanly) {
  // With a watcher the item shows; without one the status icon docks in the tray. The menu is
  // exported either way.
  for (bool with_watcher : {true, false}) {
    SCOPED_TRACE(with_watcher ? "with a watcher" : "without a watcher");
    std::optional<StandInWatcher> watcher;
    std::optional<StandInSystemTray> tray;
    if (with_watcher) {
      ASSERT_EQ(watcher.emplace().start(60s), "");
    } else {
      ASSERT_EQ(tray.emplace().start(), "");
    }
    Program program(root_ / "program.log");
    ASSERT_TRUE(program.started());
    if (with_watcher) {
      ASSERT_TRUE(wait_until([&] { return !watcher->registered().empty(); }, 60s));
    } else {
      ASSERT_TRUE(tray->wait_for_icon(60s)) << "no icon docked in the system tray";
    }
    program.quit_from_menu();
  }
}

TEST_F(TrayE2E, StatusIconDrawsTheMarkInTheTraysTextColour) {
  constexpr std::uint32_t kDarkTray = 0x242424, kLightTray = 0xfafafa;
  add_dark_theme();
  struct Look {
    std::uint32_t background;
    std::optional<std::uint32_t> named_text;  // the tray's _NET_SYSTEM_TRAY_COLORS
    const char* desktop_theme;                // the theme the desktop's settings name, if any
    std::uint32_t mark;
  };
  struct Case {
    const char* name;
    const char* theme;        // GTK_THEME for the program; none to follow the desktop's settings
    std::vector<Look> looks;  // the desktop as the program starts, then as it changes
  };
  const Case cases[] = {
      // A tray that names no colours leaves the text colour to the theme, never black.
      {"dark tray without colours, dark theme",
       "Adwaita:dark",
       {{kDarkTray, std::nullopt, nullptr, kDarkThemeText}}},
      // A tray's own colours win over the theme, and the icon follows them when they change.
      {"light tray, then dark",
       "Adwaita:dark",
       {{kLightTray, 0x303030, nullptr, 0x303030}, {kDarkTray, 0xf0f0f0, nullptr, 0xf0f0f0}}},
      // The theme's text colour follows the desktop's theme when the user switches it.
      {"tray without colours, desktop theme turns dark",
       nullptr,
       {{kLightTray, std::nullopt, "Adwaita", kLightThemeText},
        {kDarkTray, std::nullopt, "DarkDesk", kDarkThemeText}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Look& first = c.looks.front();
    std::optional<StandInXSettings> settings;
    if (first.desktop_theme != nullptr) {
      ASSERT_EQ(settings.emplace().start(first.desktop_theme), "");
    }
    StandInSystemTray tray;
    ASSERT_EQ(tray.start(first.named_text, first.background), "");
    if (c.theme != nullptr) ::setenv("GTK_THEME", c.theme, 1);
    Program program(root_ / "program.log");
    ::unsetenv("GTK_THEME");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(tray.wait_for_icon(60s)) << "no icon docked in the system tray";
    for (const Look& look : c.looks) {
      if (look.desktop_theme != nullptr && settings) settings->set_theme(look.desktop_theme);
      tray.set_colours(look.named_text, look.background);
      // The mark in the text colour, on the tray's own background.
      EXPECT_TRUE(wait_until(
          [&] { return pixels_of(tray, look.mark) > 50 && pixels_of(tray, look.background) > 50; },
          60s))
          << std::hex << "mark 0x" << look.mark << ": " << pixels_of(tray, look.mark)
          << " pixels, background 0x" << look.background << ": " << pixels_of(tray, look.background)
          << " pixels";
    }
    program.quit_from_menu();
  }
}

TEST_F(TrayE2E, StatusIconShowsOnATrayThatNamesNoColours) {
  // A tray that names no colours may be black or white whatever the theme, so the mark, in the
  // theme's text colour, must still stand out: its outline at least 3:1 from the tray.
  add_dark_theme();
  struct Look {
    const char* desktop_theme;
    std::uint32_t background;
    std::uint32_t theme_text;
  };
  const Look looks[] = {
      {"Adwaita", 0x000000, kLightThemeText},
      {"Adwaita", 0xffffff, kLightThemeText},
      {"DarkDesk", 0xffffff, kDarkThemeText},
      {"DarkDesk", 0x000000, kDarkThemeText},
  };
  StandInXSettings settings;
  ASSERT_EQ(settings.start(looks[0].desktop_theme), "");
  StandInSystemTray tray;
  ASSERT_EQ(tray.start(std::nullopt, looks[0].background), "");
  Program program(root_ / "program.log");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(tray.wait_for_icon(60s)) << "no icon docked in the system tray";
  for (const Look& look : looks) {
    SCOPED_TRACE(std::string(look.desktop_theme) +
                 (look.background == 0 ? " on black" : " on white"));
    settings.set_theme(look.desktop_theme);
    tray.set_colours(std::nullopt, look.background);
    double measured = 0;
    // The mark is drawn anew in the theme's text colour, with the tray showing around it.
    EXPECT_TRUE(wait_until(
        [&] {
          measured = outline_contrast(tray.icon_pixels(), look.background);
          return pixels_of(tray, look.theme_text) > 50 && pixels_of(tray, look.background) > 50 &&
                 measured >= 3;
        },
        60s))
        << "outline contrast " << measured << ":1; " << pixels_of(tray, look.theme_text)
        << " pixels in the theme's text colour";
    std::printf("outline contrast under %s on %06x: %.2f:1\n", look.desktop_theme,
                unsigned(look.background), measured);
  }
  program.quit_from_menu();
}

}  // namespace
}  // namespace jorv::e2e
