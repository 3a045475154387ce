// A stand-in for a desktop's XEmbed system tray (the freedesktop.org system tray protocol) on the
// test's display: it takes the tray selection, embeds the first icon that asks to dock in a small
// window of its own in the screen's corner, and clicks it through the XTEST extension as a user's
// pointer would.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _XDisplay Display;

namespace jorv::e2e {

class StandInSystemTray {
 public:
  StandInSystemTray() = default;
  ~StandInSystemTray();
  StandInSystemTray(const StandInSystemTray&) = delete;
  StandInSystemTray& operator=(const StandInSystemTray&) = delete;

  // Opens the display in DISPLAY and becomes its system tray, painted in `background` (0xRRGGBB);
  // gives what went wrong, or an empty text. A tray given a `foreground` asks its icons to draw
  // symbolic icons in it, as a panel names its text colour.
  std::string start(std::optional<std::uint32_t> foreground = std::nullopt,
                    std::uint32_t background = 0xffffff);
  // Changes the tray's colours while icons are docked, as a panel does when its theme changes.
  void set_colours(std::optional<std::uint32_t> foreground, std::uint32_t background);
  // Waits up to `limit` for an icon to ask to dock, then embeds it; false when none asked.
  bool wait_for_icon(std::chrono::milliseconds limit);
  // Presses and releases `button` (1 left, 3 right) over the docked icon.
  bool click(unsigned button);
  // How many pop-up menus are on screen now.
  int menus();
  // The top left corners of the pop-up menus on screen now.
  std::vector<std::pair<int, int>> menu_corners();
  // Moves the pointer to a point of the screen.
  void move_pointer(int x, int y);
  // The docked icon's pixels as 0xRRGGBB, row by row; empty when none is docked.
  std::vector<std::uint32_t> icon_pixels();

 private:
  void handle_events();

  Display* display_ = nullptr;
  unsigned long tray_ = 0;  // our tray window
  unsigned long icon_ = 0;  // the docked icon's window
  int x_ = 0;
  int y_ = 0;
};

}  // namespace jorv::e2e
