// How the real executable ends, on a virtual display of its own: a signal that asks it to end
// (SIGTERM, SIGINT, SIGHUP) ends it as Quit does, with status 0 and nothing left behind; the icon
// folder of a run that was killed goes at the next start, and only that one; Ctrl+Q in the window
// quits as the menu-bar menu's item does, also from a text field of a page that takes every key;
// and a start with the runtime folder and one without it find each other.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "program_fixture.h"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace jorv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kIconPrefix[] = "jorv-studio-icon-";

// The icon folders in `folder`.
std::vector<fs::path> icon_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(kIconPrefix)) found.push_back(entry.path());
  }
  return found;
}

class EndingE2E : public ProgramE2E {
 protected:
  EndingE2E() : ProgramE2E("jorv-ending") {}

  fs::path runtime_socket() const { return root_ / "co.jorvstudio.main.sock"; }
  fs::path cache_socket() const {
    return root_ / "cache" / "co.jorvstudio.main.instance" / "co.jorvstudio.main.sock";
  }

  // Starts the program and waits until it has set itself up: it listens for later starts and has
  // made its icon folder (in the cache folder when it has no runtime folder).
  pid_t start_and_wait(bool runtime_folder = true) {
    pid_t pid = start_program(JORV_STUDIO_EXE, log(), runtime_folder);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return pid;
    started_.push_back(pid);
    const fs::path icon_parent = runtime_folder ? root_ : root_ / "cache";
    const fs::path socket = runtime_folder ? runtime_socket() : cache_socket();
    EXPECT_TRUE(wait_until(
        [&] { return listener_pid(socket) == pid && !icon_folders(icon_parent).empty(); }, 30s))
        << slurp(log());
    return pid;
  }
};

TEST_F(EndingE2E, ASignalThatAsksItToEndEndsItAsQuitDoes) {
  // `kill` names the program; Ctrl+C and a closed terminal reach its whole process group, the web
  // engine's helper processes with it.
  struct Case {
    int signal_number;
    bool to_group;
  };
  for (Case c : {Case{SIGTERM, false}, Case{SIGINT, true}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(::strsignal(c.signal_number));
    fs::remove(log());
    const pid_t pid = start_and_wait();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(c.to_group ? -pid : pid, c.signal_number), 0);
    EXPECT_EQ(ended_within(pid, 60s), 0) << slurp(log());
    EXPECT_FALSE(fs::exists(runtime_socket()));
    EXPECT_FALSE(fs::exists(cache_socket()));
    EXPECT_EQ(icon_folders(root_), std::vector<fs::path>{});
    EXPECT_EQ(glib_complaints(slurp(log())), std::vector<std::string>{}) << slurp(log());
  }
}

// Folders named like the program's own that it must leave alone: the user's own open one, one that
// a live process holds, and another account's.
struct LookAlike {
  const char* name;
  mode_t mode;
  bool held;
  bool foreign;
};

TEST_F(EndingE2E, TheIconFolderOfAKilledRunGoesAtTheNextStartAndNothingElse) {
  const pid_t killed = start_and_wait();
  ASSERT_GT(killed, 0);
  const auto left = icon_folders(root_);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(ended_within(killed, 60s));
  ASSERT_TRUE(fs::exists(left.front()));

  std::vector<LookAlike> look_alikes = {{"jorv-studio-icon-open00", 0755, false, false},
                                        {"jorv-studio-icon-held00", 0700, true, false}};
  if (::geteuid() == 0) look_alikes.push_back({"jorv-studio-icon-other0", 0700, false, true});
  std::vector<int> holds;
  for (const LookAlike& look_alike : look_alikes) {
    const fs::path folder = root_ / look_alike.name;
    ASSERT_TRUE(fs::create_directory(folder));
    std::ofstream(folder / "notes.txt") << "mine";
    ASSERT_EQ(::chmod(folder.c_str(), look_alike.mode), 0);
    if (look_alike.foreign) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    if (look_alike.held) {
      int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      holds.push_back(fd);
    }
  }

  const pid_t next = start_program(JORV_STUDIO_EXE, log());
  ASSERT_GT(next, 0);
  started_.push_back(next);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(left.front()); }, 60s))
      << "the killed run's icon folder is still there";
  ASSERT_TRUE(wait_until([&] { return listener_pid(runtime_socket()) == next; }, 60s));
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  EXPECT_EQ(ended_within(next, 60s), 0) << slurp(log());
  for (const LookAlike& look_alike : look_alikes) {
    EXPECT_EQ(slurp(root_ / look_alike.name / "notes.txt"), "mine") << look_alike.name;
  }
  EXPECT_EQ(icon_folders(root_).size(), look_alikes.size());
  for (int fd : holds) ::close(fd);
}

// The program's one top-level window on the test's own display.
std::optional<Window> program_window(Display* display) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    char* name = nullptr;
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable && XFetchName(display, children[i], &name) != 0) {
      if (std::string_view(name) == "Jorv Studio") found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Presses `key` with the modifiers held, through the X server as a keyboard does.
void press(Display* display, KeySym key, std::vector<KeySym> modifiers = {}) {
  for (KeySym modifier : modifiers) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), True, CurrentTime);
  }
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, CurrentTime);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), False, CurrentTime);
  for (KeySym modifier : modifiers) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), False, CurrentTime);
  }
  XSync(display, False);
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

TEST_F(EndingE2E, CtrlQInTheWindowQuitsAsTheMenuDoes) {
  // The driver starts the program; a wrapper notes how it ended.
  const fs::path wrapper = root_ / "studio";
  const fs::path status_file = root_ / "status";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\n'" << JORV_STUDIO_EXE << "' \"$@\" >>'" << log().string()
           << "' 2>&1\necho $? >'" << status_file.string() << "'\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  std::string failed = driver_.start(wrapper.string(), 60s);
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(wait_until([&] { return !icon_folders(root_).empty(); }, 60s));

  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  ASSERT_NE(display, nullptr);
  int event_base, error_base, major, minor;
  ASSERT_TRUE(XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor));
  std::optional<Window> window;
  ASSERT_TRUE(
      wait_until([&] { return (window = program_window(display.get())).has_value(); }, 60s));
  XRaiseWindow(display.get(), *window);
  XSetInputFocus(display.get(), *window, RevertToParent, CurrentTime);
  XSync(display.get(), False);

  // A text field has the focus, and the keyboard reaches it.
  driver_.execute(
      "const field = document.createElement('input');"
      "field.id = 'probe';"
      "document.body.appendChild(field);"
      "field.focus();");
  press(display.get(), XK_a);
  ASSERT_TRUE(wait_until(
      [&] { return driver_.execute("return document.getElementById('probe').value;") == "a"; },
      60s))
      << "typed keys do not reach the page's text field";
  // The page takes every key for itself.
  driver_.execute(
      "window.addEventListener('keydown', e => { e.preventDefault(); "
      "e.stopImmediatePropagation(); }, true);");

  press(display.get(), XK_q, {XK_Control_L});
  EXPECT_TRUE(wait_until([&] { return fs::exists(status_file); }, 60s))
      << "Ctrl+Q did not end the program";
  EXPECT_TRUE(wait_until([&] { return slurp(status_file) == "0\n"; }, 30s)) << slurp(status_file);
  EXPECT_FALSE(fs::exists(runtime_socket()));
  EXPECT_EQ(icon_folders(root_), std::vector<fs::path>{});
  EXPECT_EQ(glib_complaints(slurp(log())), std::vector<std::string>{}) << slurp(log());
}

TEST_F(EndingE2E, StartsWithAndWithoutTheRuntimeFolderFindEachOther) {
  for (bool first_has_runtime_folder : {true, false}) {
    SCOPED_TRACE(first_has_runtime_folder ? "with, then without" : "without, then with");
    const pid_t first = start_and_wait(first_has_runtime_folder);
    ASSERT_GT(first, 0);
    const pid_t second = start_program(JORV_STUDIO_EXE, log(), !first_has_runtime_folder);
    ASSERT_GT(second, 0);
    started_.push_back(second);
    EXPECT_EQ(ended_within(second, 60s), 0) << slurp(log());
    EXPECT_EQ(listener_pid(cache_socket()), first);
    EXPECT_FALSE(ended_within(first, 0ms)) << "the running instance ended";
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(ended_within(first, 60s), 0) << slurp(log());
  }
}

}  // namespace
}  // namespace jorv::e2e
