#pragma once
// The menu-bar icon's image, compiled into the program.

#include <cstdint>
#include <span>

namespace jorv::lib {

// The PNG file's bytes.
std::span<const std::uint8_t> tray_icon_png();

}  // namespace jorv::lib
