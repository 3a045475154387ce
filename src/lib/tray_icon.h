#pragma once
// The menu-bar icon's image, compiled into the program.

#include <cstdint>
#include <span>
#include <string_view>

namespace jorv::lib {

// The PNG file's bytes.
std::span<const std::uint8_t> tray_icon_png();

// The same picture as an SVG symbolic icon, for desktops that recolour icons by name.
std::string_view tray_icon_symbolic_svg();

}  // namespace jorv::lib
