/*
 * Exposes the updater's check, download and install steps as plug-in operations. `init` reads the
 * settings and builds the updater into a state object shared with the operations; each call then
 * runs on its own detached thread and answers from there. Until `init` succeeds the state holds an
 * error text instead, which every operation returns as its rejection.
 */
#include "lib/updater_plugin.h"

#include <exception>
#include <memory>
#include <thread>

#include "shell/updater/updater.h"

namespace jorv::lib {

namespace {

using Run = std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json& args)>;

// Answers from a thread of its own, so the main loop never waits on the update server.
shell::Operation off_main(Run run) {
  // Everything the thread needs is captured by value, because it is detached and can outlive this
  // call and the caller's `args`.
  return [run](const shell::AppHandle&, const nlohmann::json& args, shell::Answer answer) {
    try {
      std::thread([run, args, answer] {
        // An exception that escaped the thread would terminate the process, so it becomes a
        // rejection with its text.
        try {
          auto result = run(args);
          answer(result ? shell::CallResult(shell::json_text(*result))
                        : std::unexpected(result.error()));
        } catch (const std::exception& e) {
          answer(std::unexpected(std::string(e.what())));
        }
      }).detach();
    } catch (const std::exception& e) {
      // Reached when the thread cannot be started: `run` has not begun, and the rejection is given
      // on the calling thread.
      answer(std::unexpected(std::string(e.what())));
    }
  };
}

}  // namespace

shell::Plugin updater_plugin() {
  // Made when the shell starts, from the settings it was given.
  struct State {
    std::unique_ptr<shell::updater::UpdaterPlugin> updater;
    std::string error = "the updater has not started";
  };
  // Shared ownership keeps the updater alive for detached threads that are still working after the
  // plug-in itself is gone.
  auto state = std::make_shared<State>();

  shell::Plugin plugin;
  plugin.name = "updater";
  plugin.init = [state](const shell::AppHandle& app) -> shell::Result {
    // The error text keeps its initial value here, so later calls report that the updater has not
    // started.
    if (app.shell() == nullptr) return {};
    // What an update that a crash cut short left beside the program goes at start, before any
    // other update.
    shell::updater::recover_interrupted_update(shell::updater::default_install_target(),
                                               shell::updater::default_install_kind());
    const shell::AppSpec& spec = app.shell()->spec();
    auto entry = spec.plugin_settings.find("updater");
    // A missing entry is passed on as JSON null, leaving it to the settings reader to accept or
    // refuse it.
    auto settings = shell::updater::read_updater_settings(
        entry == spec.plugin_settings.end() ? nlohmann::json() : entry->second);
    if (!settings) {
      // A broken setting must not stop the program; every update call reports it.
      state->error = "invalid updater settings: " + settings.error();
      // Reports success although `updater` stays null; the stored text is what tells the
      // operations why.
      return {};
    }
    shell::updater::UpdaterConfig config;
    config.current_version = spec.version;
    config.target = shell::updater::default_target();
    config.install_path = shell::updater::default_install_target();
    config.install_kind = shell::updater::default_install_kind();
    config.fetch.ca_file = shell::updater::build_ca_file();
    state->updater = std::make_unique<shell::updater::UpdaterPlugin>(
        shell::updater::Updater(std::move(*settings), std::move(config)));
    return {};
  };
  // The page drops the progress messages, so none is sent.
  auto no_progress = [](const nlohmann::json&) {};
  // Adapts a function that takes the updater into an operation. The null check happens at call
  // time, since the operations are registered before `init` has run.
  auto with_updater = [state](auto run) {
    return off_main(
        [state, run](const nlohmann::json& args) -> std::expected<nlohmann::json, std::string> {
          if (!state->updater) return std::unexpected(state->error);
          return run(*state->updater, args);
        });
  };
  plugin.operations["check"] = with_updater(
      [](shell::updater::UpdaterPlugin& u, const nlohmann::json& args) { return u.check(args); });
  plugin.operations["download"] =
      with_updater([no_progress](shell::updater::UpdaterPlugin& u, const nlohmann::json& args) {
        return u.download(args, no_progress);
      });
  plugin.operations["install"] = with_updater(
      [](shell::updater::UpdaterPlugin& u, const nlohmann::json& args) { return u.install(args); });
  plugin.operations["download_and_install"] = with_updater([no_progress](
                                                               shell::updater::UpdaterPlugin& u,
                                                               const nlohmann::json& args)
                                                               -> std::expected<nlohmann::json,
                                                                                std::string> {
    // Chains the two steps within one thread and one answer; a failed download is returned as it
    // is and nothing is installed. With a `rid` of 7 and a download result of 8, `install`
    // receives `updateRid` 7 and `bytesRid` 8. A missing `rid` is passed as null.
    auto bytes = u.download(args, no_progress);
    if (!bytes) return bytes;
    return u.install({{"updateRid", args.value("rid", nlohmann::json())}, {"bytesRid", *bytes}});
  });
  return plugin;
}

}  // namespace jorv::lib
