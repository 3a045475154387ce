// `scripts/run --demo` run twice from one demo folder built beforehand: the first start builds
// nothing (the page and the program stay as built), and the second, while the first runs with its
// window closed, ends within seconds and brings that window back through the program's own
// second-start path.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

// Xlib's macros (None, Bool, Status) would rename GoogleTest's own names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace jorv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifdef JORV_DEMO_BUILD_DIR
const fs::path kDemoBuild = JORV_DEMO_BUILD_DIR;
#else
const fs::path kDemoBuild;
#endif

// True once the process has ended; it stays to be waited for.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// The program's top-level windows on the test's display, told apart from any other program's by
// the process that owns them.
class ProgramWindows {
 public:
  explicit ProgramWindows(fs::path program) : program_(std::move(program)) {
    // A window may go between listing and asking about it; Xlib's default answer ends the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_.reset(XOpenDisplay(nullptr));
  }
  bool connected() const { return display_ != nullptr; }

  std::vector<Window> find() {
    std::vector<Window> found;
    Window root = DefaultRootWindow(display_.get());
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_.get(), root, &root, &parent, &children, &count) == 0) return found;
    for (unsigned i = 0; i < count; ++i) {
      if (owned(children[i])) found.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  bool shown() {
    for (Window window : find()) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_.get(), window, &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        return true;
      }
    }
    return false;
  }

  // The process behind the program's windows, or none.
  std::optional<pid_t> process() {
    for (Window window : find()) {
      if (auto pid = window_pid(window)) return pid;
    }
    return std::nullopt;
  }

  // Asks every shown window to close, as a window manager does for the close button.
  void close() {
    Atom protocols = XInternAtom(display_.get(), "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(display_.get(), "WM_DELETE_WINDOW", False);
    for (Window window : find()) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display_.get(), window, False, NoEventMask, &event);
    }
    XFlush(display_.get());
  }

 private:
  std::optional<pid_t> window_pid(Window window) {
    Atom pid_atom = XInternAtom(display_.get(), "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display_.get(), window, pid_atom, 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) == Success &&
        data != nullptr && items == 1 && format == 32) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  bool owned(Window window) {
    auto pid = window_pid(window);
    if (!pid) return false;
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec) == program_;
  }

  fs::path program_;
  std::unique_ptr<Display, DisplayCloser> display_;
};

class DemoScriptE2E : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef JORV_DEMO_BUILD_DIR
    GTEST_SKIP() << "the demo copy is built only with JORV_BUILD_E2E";
#else
    if (!in_own_network()) GTEST_SKIP() << own_network_failure();
    // A display of its own, so that only the demo's windows are there to look at.
    ASSERT_TRUE(display_->start()) << "Xvfb could not start a virtual display";
    ::setenv("DEMO_BUILD_DIR", kDemoBuild.c_str(), 1);
    ::setenv("DEMO_PORT", std::to_string(JORV_DEMO_PORT).c_str(), 1);
    ::setenv("JOBS", "2", 1);
    std::error_code ec;
    fs::remove_all(kDemoBuild / "demo", ec);
#endif
  }

  void TearDown() override {
    if (first_ > 0) {
      // Ending the program ends the first demo, which stops its fake vendor.
      if (windows_ && windows_->process()) ::kill(*windows_->process(), SIGTERM);
      if (!wait_exit(first_, 60s)) {
        ::kill(first_, SIGKILL);
        wait_exit(first_, 60s);
        // Its fake vendor would hold the port for the next run.
        std::istringstream note(slurp(kDemoBuild / "demo" / "vendor.pid"));
        pid_t vendor = 0;
        std::error_code ec;
        if (note >> vendor && vendor > 0 &&
            fs::read_symlink("/proc/" + std::to_string(vendor) + "/exe", ec).filename() ==
                "jorv-fake-vendor") {
          ::kill(vendor, SIGKILL);
        }
      }
    }
    windows_.reset();
    display_.reset();
  }

  static pid_t start_demo() { return spawn({"/bin/bash", JORV_SOURCE_DIR "/scripts/demo"}); }

  std::optional<VirtualDisplay> display_{std::in_place};
  std::optional<ProgramWindows> windows_;
  pid_t first_ = -1;
};

TEST_F(DemoScriptE2E, SecondStartShowsTheRunningDemoAndEnds) {
  const fs::path program = kDemoBuild / "jorv-studio";
  const fs::path page = kDemoBuild / "ui-dist" / "index.html";
  ASSERT_TRUE(fs::exists(program) && fs::exists(page)) << "the demo copy was not built";
  auto built = fs::last_write_time(program);
  auto page_built = fs::last_write_time(page);
  windows_.emplace(program);
  ASSERT_TRUE(windows_->connected());

  // Nothing changed since the build: the first start goes straight to the window.
  first_ = start_demo();
  ASSERT_GT(first_, 0);
  ASSERT_TRUE(wait_until([&] { return windows_->shown() || ended(first_); }, 300s));
  ASSERT_TRUE(windows_->shown()) << "the first demo ended without a window";
  EXPECT_EQ(fs::last_write_time(page), page_built) << "the page was built again";
  EXPECT_EQ(fs::last_write_time(program), built) << "the program was linked again";

  windows_->close();
  ASSERT_TRUE(wait_until([&] { return !windows_->shown(); }, 60s)) << "the window stayed";

  pid_t second = start_demo();
  ASSERT_GT(second, 0);
  auto status = wait_exit(second, 60s);
  if (!status) {
    ::kill(second, SIGKILL);
    wait_exit(second, 60s);
  }
  ASSERT_EQ(status, 0) << "the second start did not end well";
  EXPECT_TRUE(wait_until([&] { return windows_->shown(); }, 60s)) << "the window did not come back";
  EXPECT_FALSE(ended(first_)) << "the first demo ended";
}

}  // namespace
}  // namespace jorv::e2e
