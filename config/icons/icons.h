#pragma once
// The application's icons, rendered from config/icons/logomark.svg when the program is built.

#include <cstdint>
#include <span>
#include <string_view>

namespace jorv::config::icons {

// The pixels of the bundle's "icons/32x32.png": 32 x 32, straight (not premultiplied) RGBA rows.
inline constexpr std::uint32_t kWindowIconSize = 32;
std::span<const std::uint8_t> window_icon_rgba();

// The menu-bar icon: a PNG file of 44 x 44 pixels, every pixel white with the mark in the alpha
// channel, so that the system can tint it as a template image.
std::span<const std::uint8_t> tray_icon_png();

// The same icon as an SVG symbolic icon, framed as the PNG is: desktops whose panels look icons up
// by name draw it in their own text colour.
std::string_view tray_icon_symbolic_svg();

}  // namespace jorv::config::icons
