/*
 * Claims a per-screen selection for a window, reads the owner back, and broadcasts a MANAGER
 * client message only if the claim held.
 */
#include "manager_selection.h"

#include <X11/Xlib.h>

namespace jorv::e2e {

bool take_manager_selection(Display* display, const std::string& prefix, unsigned long window) {
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  // Prefix "_XSETTINGS_S" on screen 0 gives "_XSETTINGS_S0".
  std::string selection_name = prefix + std::to_string(screen);
  Atom selection = XInternAtom(display, selection_name.c_str(), False);
  XSetSelectionOwner(display, selection, window, CurrentTime);
  // XSetSelectionOwner reports no refusal itself, so the server is asked who owns the selection
  // now.
  if (XGetSelectionOwner(display, selection) != window) return false;
  // Clients started before the manager learn of it from the announcement on the root window.
  XClientMessageEvent manager{};
  manager.type = ClientMessage;
  manager.window = root;
  manager.message_type = XInternAtom(display, "MANAGER", False);
  manager.format = 32;
  manager.data.l[0] = CurrentTime;
  manager.data.l[1] = static_cast<long>(selection);
  manager.data.l[2] = static_cast<long>(window);
  XSendEvent(display, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
  // Xlib buffers requests; this flushes the announcement and waits until the server has processed
  // it.
  XSync(display, False);
  return true;
}

}  // namespace jorv::e2e
