/*
 * Gives each test its own data folder and a shell whose outside effects are recorded instead of
 * carried out. SetUp points XDG_DATA_HOME at the folder, `start` builds the shell, plugs in the
 * fakes and runs it, and the test then reads the recorded calls. Preferences and the login fake's
 * answers can be set before `start`; `shell()` and `app()` may be used only after it, since there
 * is no shell until then.
 */
#pragma once
// A headless application for the setup step and the handlers: a temporary data folder, a
// launch-at-login facility whose answers the test sets, and a recording URL opener.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/handlers.h"
#include "lib/setup_app.h"
#include "shell/headless/headless_shell.h"
#include "support/fs/fs.h"

namespace jorv::lib::testing {

struct FakeLaunchAtLogin {
  bool enabled = false;
  bool query_fails = false;
  std::vector<std::string> calls;

  // The returned functions hold `this`, so the fake must stay where it is for as long as a shell
  // may call them.
  shell::LaunchAtLogin facility() {
    return {[this]() -> shell::Result {
              calls.push_back("enable");
              enabled = true;
              return {};
            },
            [this]() -> shell::Result {
              calls.push_back("disable");
              enabled = false;
              return {};
            },
            [this]() -> std::expected<bool, std::string> {
              calls.push_back("is_enabled");
              // The call is recorded before this point, so a failing query still shows up in
              // `calls`.
              if (query_fails) return std::unexpected("query failed");
              return enabled;
            }};
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = ::getenv("XDG_DATA_HOME")) old_xdg_ = v;
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/jorv-lib-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
  }
  void TearDown() override {
    // The shell goes first, while the data folder and the fakes it refers to still exist.
    shell_.reset();
    if (old_xdg_) {
      ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path data_dir() const { return root_ / "share" / "Jorv Studio" / "App"; }
  std::filesystem::path prefs_file() const { return data_dir() / "prefs.json"; }
  void write_prefs_text(const std::string& text) {
    ASSERT_TRUE(fs::create_dir_all(data_dir()).has_value());
    ASSERT_TRUE(fs::write_file(prefs_file(), text).has_value());
  }

  static shell::AppSpec app_spec(bool with_window = true) {
    shell::AppSpec spec;
    spec.product_name = "Jorv Studio";
    spec.version = "1.0.4";
    spec.identifier = "co.jorvstudio.main";
    if (with_window) {
      shell::WindowSpec main;
      main.label = "main";
      main.title = "Jorv Studio";
      main.width = 640;
      main.height = 460;
      spec.windows.push_back(main);
    }
    return spec;
  }

  // Makes the application with these process arguments; `arrange` may prepare the shell before it
  // runs (failures, a default menu).
  std::expected<int, std::string> start(
      std::vector<std::string> args, bool with_window = true,
      const std::function<void(shell::headless::HeadlessShell&)>& arrange = nullptr) {
    // A second `start` in one test replaces the shell, but the login fake, `opened_` and
    // `spawned_` keep what they recorded.
    shell_ = std::make_unique<shell::headless::HeadlessShell>(std::move(args));
    shell_->launch_at_login = login_.facility();
    shell::Opener opener;
    opener.open_url = [this](const std::string& url,
                             const std::optional<std::string>&) -> shell::Result {
      opened_.push_back(url);
      return {};
    };
    shell_->opener = opener;
    shell_->set_setup(
        [this](const shell::AppHandle& app) { return setup_app(app, [this] { ++spawned_; }); });
    shell_->set_window_event_handler(handle_window_event);
    // Runs after the fakes are installed, so `arrange` can also replace them.
    if (arrange) arrange(*shell_);
    return shell_->run(app_spec(with_window));
  }

  shell::headless::HeadlessShell& shell() { return *shell_; }
  shell::AppHandle app() { return shell_->handle(); }

  std::optional<std::string> old_xdg_;
  std::filesystem::path root_;
  FakeLaunchAtLogin login_;
  std::vector<std::string> opened_;
  int spawned_ = 0;
  std::unique_ptr<shell::headless::HeadlessShell> shell_;
};

}  // namespace jorv::lib::testing
