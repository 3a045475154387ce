// A stand-in for a desktop's XSETTINGS manager on the test's display: it owns the settings
// selection and publishes the desktop's GTK theme name, which GTK programs follow as it changes.

#pragma once

#include <cstdint>
#include <string>

typedef struct _XDisplay Display;

namespace jorv::e2e {

class StandInXSettings {
 public:
  StandInXSettings() = default;
  ~StandInXSettings();
  StandInXSettings(const StandInXSettings&) = delete;
  StandInXSettings& operator=(const StandInXSettings&) = delete;

  // Opens the display in DISPLAY and becomes its settings manager, publishing `theme`; gives what
  // went wrong, or an empty text.
  std::string start(const std::string& theme);
  // Publishes another theme, as the desktop does when the user picks one.
  void set_theme(const std::string& theme);

 private:
  Display* display_ = nullptr;
  unsigned long window_ = 0;
  std::uint32_t serial_ = 0;
};

}  // namespace jorv::e2e
