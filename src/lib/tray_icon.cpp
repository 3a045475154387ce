#include "lib/tray_icon.h"

#include "config/icons/icons.h"

namespace jorv::lib {

// Rendered from the same logomark as the window icon when the program is built.
std::span<const std::uint8_t> tray_icon_png() { return config::icons::tray_icon_png(); }

std::string_view tray_icon_symbolic_svg() { return config::icons::tray_icon_symbolic_svg(); }

}  // namespace jorv::lib
