#include "stand_in_xsettings.h"

#include <X11/Xlib.h>

#include <cstring>
#include <vector>

#include "manager_selection.h"

namespace jorv::e2e {

namespace {

// The XSETTINGS wire form in this machine's byte order: a header, then each setting as its type,
// its name and the serial of its last change, then its value; texts padded to four bytes.
std::vector<unsigned char> settings_bytes(std::uint32_t serial, const std::string& theme) {
  std::vector<unsigned char> out;
  // Each value is copied into room made for it first: GCC 12 at -O3 takes a vector's growing
  // insert of a few bytes for a write past its old end.
  auto append = [&](const void* bytes, std::size_t size) {
    std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, bytes, size);
  };
  auto card8 = [&](unsigned value) { out.push_back(static_cast<unsigned char>(value)); };
  auto card16 = [&](std::uint16_t value) { append(&value, sizeof value); };
  auto card32 = [&](std::uint32_t value) { append(&value, sizeof value); };
  auto padded = [&](const std::string& text) {
    append(text.data(), text.size());
    out.resize((out.size() + 3) / 4 * 4, 0);
  };
  const std::uint16_t probe = 1;
  bool big_endian = *reinterpret_cast<const unsigned char*>(&probe) == 0;
  card8(big_endian ? 1 : 0);  // MSBFirst : LSBFirst
  card8(0), card8(0), card8(0);
  card32(serial);
  card32(1);  // one setting
  const std::string name = "Net/ThemeName";
  card8(1);  // a string
  card8(0);
  card16(static_cast<std::uint16_t>(name.size()));
  padded(name);
  card32(serial);
  card32(static_cast<std::uint32_t>(theme.size()));
  padded(theme);
  return out;
}

}  // namespace

StandInXSettings::~StandInXSettings() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::string StandInXSettings::start(const std::string& theme) {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return "no display";
  int screen = DefaultScreen(display_);
  Window root = RootWindow(display_, screen);
  window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
  set_theme(theme);
  if (!take_manager_selection(display_, "_XSETTINGS_S", window_)) {
    return "the settings selection is taken";
  }
  return "";
}

void StandInXSettings::set_theme(const std::string& theme) {
  std::vector<unsigned char> bytes = settings_bytes(++serial_, theme);
  Atom settings = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
  XChangeProperty(display_, window_, settings, settings, 8, PropModeReplace, bytes.data(),
                  static_cast<int>(bytes.size()));
  XSync(display_, False);
}

}  // namespace jorv::e2e
