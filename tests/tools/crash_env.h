#pragma once
// Installations and uninstallations run in a child process that strace kills, or fails, at an
// exact system call. Each test file that uses it defines
//   TEST(CrashChild, Run) { run_crash_child(); }
// which is what the child runs of that same test program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/vendor/fake_vendor.h"
#include "shell/app_handle.h"
#include "tool_env.h"
#include "tools/installer.h"
#include "tools/leftovers.h"
#include "tools/uninstaller.h"

namespace jorv::tools::testing {

inline constexpr const char* kStrace = "/usr/bin/strace";

// Whether strace is here and may trace (a container can forbid it).
inline bool strace_usable() {
  static const bool usable =
      ::access(kStrace, X_OK) == 0 &&
      std::system("/usr/bin/strace -qq -o /dev/null /bin/true >/dev/null 2>&1") == 0;
  return usable;
}

// What a killed child does: installs the tool code in JORV_CRASH_CHILD, or uninstalls ZOMEL.
inline void run_crash_child() {
  const char* what = std::getenv("JORV_CRASH_CHILD");
  if (what == nullptr) GTEST_SKIP() << "run only as the killed child of the crash tests";
  const shell::AppHandle app{nullptr, "co.jorvstudio.main"};
  if (std::string(what) == "uninstall") {
    (void)uninstall_tool(app, "ZOMEL");
  } else {
    (void)install_from_server(app, what, std::getenv("JORV_CRASH_BASE"));
  }
}

class CrashEnv : public ToolEnv {
 protected:
  // Where strace kills the child: at the `when`th call of `call`.
  struct Kill {
    std::string call;
    int when;
    std::string inject() const {
      return "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(when);
    }
  };

  // Runs CrashChild.Run for `what` (a tool code to install, or "uninstall") under strace with
  // these `inject=` expressions. True when strace killed it.
  bool run_faulted(const std::string& what, const std::vector<std::string>& faults) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
    std::vector<std::string> args = {"strace", "-f", "-qq", "-o", "/dev/null"};
    for (const auto& fault : faults) args.insert(args.end(), {"-e", fault});
    args.insert(args.end(), {self, "--gtest_filter=CrashChild.Run"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string base = vendor_.base_url();
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("JORV_CRASH_CHILD", what.c_str(), 1);
      ::setenv("JORV_CRASH_BASE", base.c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(kStrace, argv.data());
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  bool run_killed(const std::string& what, const std::string& call, int when) {
    return run_faulted(what, {Kill{call, when}.inject()});
  }

  // Hidden entries (working names) in a folder.
  static std::vector<std::string> hidden(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }

  // Everything a killed run may leave goes at the next start.
  void expect_start_clears_everything() {
    recover_tool_leftovers();
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
    EXPECT_EQ(hidden(cep_dir("Sample Tool").parent_path()), std::vector<std::string>{});
    EXPECT_EQ(hidden(plugin_dir()), std::vector<std::string>{});
  }

  fakes::FakeVendor vendor_;
};

}  // namespace jorv::tools::testing
