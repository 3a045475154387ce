// Taking a desktop manager's selection on the test's display, as the stand-ins for the desktop's
// settings manager and system tray do.

#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace jorv::e2e {

// Makes `window` the owner of the selection named `prefix` and the default screen's number, then
// announces it on the root window; false when another client keeps it.
bool take_manager_selection(Display* display, const std::string& prefix, unsigned long window);

}  // namespace jorv::e2e
