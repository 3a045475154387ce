#include "stand_in_system_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <thread>

#include "manager_selection.h"

namespace jorv::e2e {

namespace {

constexpr long kRequestDock = 0;     // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kEmbeddedNotify = 0;  // XEMBED_EMBEDDED_NOTIFY
constexpr unsigned kIconSize = 32;

// An icon may go away between its request and our answer; Xlib's default handler would end the
// test for that.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

StandInSystemTray::~StandInSystemTray() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::string StandInSystemTray::start(std::optional<std::uint32_t> foreground,
                                     std::uint32_t background) {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return "no display";
  XSetErrorHandler(ignore_error);
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
    return "the display has no XTEST extension";
  }
  int screen = DefaultScreen(display_);
  Window root = RootWindow(display_, screen);
  // The corner of the screen, away from the program's window.
  x_ = DisplayWidth(display_, screen) - static_cast<int>(kIconSize) - 8;
  y_ = DisplayHeight(display_, screen) - static_cast<int>(kIconSize) - 8;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = SubstructureNotifyMask;
  // The screen is 24-bit TrueColor, whose pixel values are 0xRRGGBB.
  attributes.background_pixel = background;
  tray_ =
      XCreateWindow(display_, root, x_, y_, kIconSize, kIconSize, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
  XMapRaised(display_, tray_);
  set_colours(foreground, background);

  if (!take_manager_selection(display_, "_NET_SYSTEM_TRAY_S", tray_)) {
    return "the tray selection is taken";
  }
  return "";
}

void StandInSystemTray::set_colours(std::optional<std::uint32_t> foreground,
                                    std::uint32_t background) {
  Atom property = XInternAtom(display_, "_NET_SYSTEM_TRAY_COLORS", False);
  if (foreground) {
    // Foreground, error, warning and success colours, 16 bits a channel.
    long colours[12] = {};
    for (int c = 0; c < 12; ++c)
      colours[c] = long((*foreground >> (16 - 8 * (c % 3))) & 0xff) * 257;
    XChangeProperty(display_, tray_, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(colours), 12);
  } else {
    XDeleteProperty(display_, tray_, property);
  }
  XSetWindowBackground(display_, tray_, background);
  XClearWindow(display_, tray_);
  // A docked icon shows the tray's background through its own: it must draw itself anew.
  if (icon_ != 0) XClearArea(display_, icon_, 0, 0, 0, 0, True);
  XSync(display_, False);
}

void StandInSystemTray::handle_events() {
  Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // The tray gives its icons their size: an icon that sizes its own window after docking (as
    // a plug may, to the size it asks for) is put back, or it would show only part of itself.
    if (event.type == ConfigureNotify && icon_ != 0 && event.xconfigure.window == icon_ &&
        (event.xconfigure.width != int(kIconSize) || event.xconfigure.height != int(kIconSize))) {
      XResizeWindow(display_, icon_, kIconSize, kIconSize);
      XSync(display_, False);
      continue;
    }
    if (event.type != ClientMessage || event.xclient.message_type != opcode) continue;
    // A later request comes from an icon made anew; the newest one is the icon.
    if (event.xclient.data.l[1] != kRequestDock) continue;
    icon_ = static_cast<Window>(event.xclient.data.l[2]);
    // Embed as the XEmbed protocol has it: reparent, size, tell the client, map.
    XReparentWindow(display_, icon_, tray_, 0, 0);
    XResizeWindow(display_, icon_, kIconSize, kIconSize);
    XClientMessageEvent notify{};
    notify.type = ClientMessage;
    notify.window = icon_;
    notify.message_type = XInternAtom(display_, "_XEMBED", False);
    notify.format = 32;
    notify.data.l[0] = CurrentTime;
    notify.data.l[1] = kEmbeddedNotify;
    notify.data.l[3] = static_cast<long>(tray_);
    notify.data.l[4] = 0;
    XSendEvent(display_, icon_, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    XMapWindow(display_, icon_);
    XSync(display_, False);
  }
}

bool StandInSystemTray::wait_for_icon(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (icon_ == 0 && std::chrono::steady_clock::now() < end) {
    handle_events();
    if (icon_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return icon_ != 0;
}

bool StandInSystemTray::click(unsigned button) {
  handle_events();
  if (icon_ == 0) return false;
  XRaiseWindow(display_, tray_);
  int screen = DefaultScreen(display_);
  int half = static_cast<int>(kIconSize / 2);
  XTestFakeMotionEvent(display_, screen, x_ + half, y_ + half, CurrentTime);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
  return true;
}

}  // namespace jorv::e2e

namespace jorv::e2e {

int StandInSystemTray::menus() { return static_cast<int>(menu_corners().size()); }

void StandInSystemTray::move_pointer(int x, int y) {
  if (display_ == nullptr) return;
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XSync(display_, False);
}

std::vector<std::uint32_t> StandInSystemTray::icon_pixels() {
  handle_events();
  std::vector<std::uint32_t> pixels;
  if (icon_ == 0) return pixels;
  XImage* image = XGetImage(display_, icon_, 0, 0, kIconSize, kIconSize, AllPlanes, ZPixmap);
  if (image == nullptr) return pixels;
  for (unsigned y = 0; y < kIconSize; ++y) {
    for (unsigned x = 0; x < kIconSize; ++x) {
      pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, int(x), int(y)) & 0xffffff));
    }
  }
  XDestroyImage(image);
  return pixels;
}

std::vector<std::pair<int, int>> StandInSystemTray::menu_corners() {
  std::vector<std::pair<int, int>> corners;
  if (display_ == nullptr) return corners;
  Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return corners;
  Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  Atom popup_menu = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable) continue;
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display_, children[i], type, 0, 1, False, XA_ATOM, &actual, &format,
                           &items, &left, &value) == Success &&
        value != nullptr) {
      if (items == 1 && *reinterpret_cast<Atom*>(value) == popup_menu) {
        corners.emplace_back(attributes.x, attributes.y);
      }
      XFree(value);
    }
  }
  if (children != nullptr) XFree(children);
  return corners;
}

}  // namespace jorv::e2e
