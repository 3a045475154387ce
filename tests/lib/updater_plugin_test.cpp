/*
 * Runs the updater plugin inside a headless shell and talks to it as a page would, through named
 * operations. Broken settings let the shell start and come back as the error of each operation,
 * while leftovers of an interrupted update are removed during the start itself. Answers arrive by
 * callback from another thread, so the tests go through call(), which blocks until one is there.
 */
#include "lib/updater_plugin.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "shell/headless/headless_shell.h"
#include "shell/updater/updater.h"
#include "support/fs/fs.h"

namespace jorv::lib {
namespace {

// Calls one operation and waits for its answer, which comes from another thread.
shell::CallResult call(shell::Shell& shell, const std::string& name, nlohmann::json args) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<shell::CallResult> result;
  };
  // Shared with the callback, because an answer may still arrive after the wait has timed out and
  // this function has returned.
  auto wait = std::make_shared<Wait>();
  shell.handle_page_call(
      {name, std::move(args), {"app://localhost/index.html", "main"}, [wait](shell::CallResult r) {
         std::lock_guard lock(wait->mutex);
         wait->result = std::move(r);
         wait->done.notify_all();
       }});
  std::unique_lock lock(wait->mutex);
  // The predicate covers an answer that came before the wait began as well as spurious wakeups.
  wait->done.wait_for(lock, std::chrono::seconds(20), [&] { return wait->result.has_value(); });
  return wait->result.value_or(std::unexpected("no answer"));
}

TEST(UpdaterPlugin, ReadsItsSettingsAtStartAndAnswersOffTheMainThread) {
  struct Case {
    std::optional<nlohmann::json> settings;
    std::string error_start;
  };
  // Absent settings and a pubkey of the wrong type must both surface under the same prefix.
  const Case cases[] = {
      {std::nullopt, "invalid updater settings: "},
      {nlohmann::json{{"pubkey", 1}}, "invalid updater settings: "},
  };
  for (const Case& c : cases) {
    shell::headless::HeadlessShell shell({"jorv"});
    shell.add_plugin(updater_plugin());
    shell::AppSpec spec;
    spec.version = "1.0.4";
    if (c.settings) spec.plugin_settings["updater"] = *c.settings;
    ASSERT_TRUE(shell.run(spec).has_value()) << "broken settings do not stop the start";
    for (const char* op : {"check", "download", "install", "download_and_install"}) {
      auto result = call(shell, std::string("plugin:updater|") + op, nlohmann::json::object());
      ASSERT_FALSE(result.has_value()) << op;
      EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    }
  }
}

// The program being updated here is this test itself: a working file that a killed update left
// beside it goes when the shell starts, whatever the settings.
TEST(UpdaterPlugin, AStartRemovesWhatAnInterruptedUpdateLeft) {
  const auto self = shell::updater::default_install_target();
  // The name is a hidden sibling of the program: for a program called demo it would be
  // .demo.update-Kil1ed.
  const auto leftover = self.parent_path() / ("." + self.filename().string() + ".update-Kil1ed");
  ASSERT_TRUE(fs::write_file(leftover, "half an update"));
  shell::headless::HeadlessShell shell({"jorv"});
  shell.add_plugin(updater_plugin());
  // The empty spec has no updater settings, so the cleanup cannot depend on valid ones.
  ASSERT_TRUE(shell.run(shell::AppSpec{}).has_value());
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(UpdaterPlugin, ACheckWithoutAnHttpsEndpointIsRefused) {
  shell::headless::HeadlessShell shell({"jorv"});
  shell.add_plugin(updater_plugin());
  shell::AppSpec spec;
  spec.version = "1.0.4";
  spec.plugin_settings["updater"] = {{"endpoints", {"http://127.0.0.1:9/latest.json"}},
                                     {"pubkey", "x"},
                                     {"windows", {{"installMode", "passive"}}}};
  ASSERT_TRUE(shell.run(spec).has_value());
  auto result = call(shell, "plugin:updater|check", nlohmann::json::object());
  EXPECT_FALSE(result.has_value());
  // call() reports a timeout as "no answer", so this line tells a real refusal from an operation
  // that never replied.
  EXPECT_NE(result.error(), "no answer");
}

}  // namespace
}  // namespace jorv::lib
