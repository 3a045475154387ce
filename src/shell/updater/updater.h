#pragma once
// The self-updater: finds a newer version in the update manifest, downloads its package, checks
// the package's minisign signature against the configured public key and replaces the installed
// program. Nothing here depends on a window toolkit; the shell wires `UpdaterPlugin` to the
// page's operations:
//
//   "plugin:updater|check"    -> UpdaterPlugin::check(args)
//       resolves null, or {"rid": n, "currentVersion": "1.0.4", "version": "1.0.5",
//       "date": <pub_date or null>, "body": <notes or null>, "rawJson": <the manifest>}
//   "plugin:updater|download" -> UpdaterPlugin::download(args, send) with args {"rid": n};
//       `send` gets {"event":"Started","data":{"contentLength":n|null}},
//       {"event":"Progress","data":{"chunkLength":n}} and {"event":"Finished"} for the page's
//       `onEvent` channel; resolves with the handle of the downloaded package (a number)
//   "plugin:updater|install"  -> UpdaterPlugin::install(args) with {"updateRid", "bytesRid"};
//       resolves null
//   "plugin:updater|download_and_install" -> UpdaterPlugin::download_and_install(args, send)
//       with {"rid": n}: the two steps above in one; resolves null (granted, the page never
//       calls it)
//   "plugin:process|restart"  -> restart_program(current_executable(), current_arguments()),
//       restart.h
//
// A failure is the text that rejects the page's call.
//
// Manifest ("…/latest.json"): {"version": "1.0.5", "notes": "...", "pub_date": "...",
// "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig>"}}}.
// Only https is fetched, with certificate and host name checks always on. A package is accepted
// only with a signature by the configured key; an entry without one is refused at the check.
//
// Thread safety: `Updater` is immutable after construction and callable from any thread.
// `UpdaterPlugin` guards its handle table with a lock; calls may overlap.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/updater/fetch.h"
#include "shell/updater/install.h"
#include "support/http/http.h"

namespace jorv::shell::updater {

// The "updater" entry of the build-time plug-in settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // Base64 of the two-line minisign public key.
  std::string pubkey;
  // Applies to Windows installs only; carried.
  std::string windows_install_mode = "passive";
};

// Reads {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "..."}}; other keys
// (installerArgs and the "dangerous" switches, which this updater never honours) are ignored.
std::expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json& value);

// The largest update package the updater takes: a package is held whole in memory until its
// signature is checked.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

struct UpdaterConfig {
  // The running version that an offered update must exceed.
  std::string current_version;
  // The manifest's platform key; `default_target()` unless a test says otherwise.
  std::string target;
  // What an install replaces; `default_install_target()` unless a test says otherwise.
  std::filesystem::path install_path;
  InstallKind install_kind = InstallKind::executable;
  // Also the package's floor: a transfer below 1 KiB/s for 60 s gives up (tests shorten it).
  FetchOptions fetch;
  // A package over this many bytes (announced, or received after content decoding) is refused.
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // The manifest is JSON read whole, bounded as every such request; these take the place of the
  // time-out and ceiling of `fetch` for it.
  http::JsonLimits manifest_limits{};
};

// "linux-x86_64", "darwin-x86_64", "darwin-aarch64" ... for the running build.
std::string default_target();
// The running program's .app folder on macOS, else its executable or AppImage.
std::filesystem::path default_install_target();
InstallKind default_install_kind();

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string target;
  std::string download_url;
  std::string signature;
  nlohmann::json raw_json;
};

struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
  std::function<void()> finished;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, UpdaterConfig config);

  // Asks each endpoint in turn until one answers; none when the manifest's version is not
  // greater than the running one.
  std::expected<std::optional<Update>, std::string> check() const;

  // The package bytes, already verified against the configured key. A package over the ceiling
  // fails with "the update package is larger than 256 MiB and was refused".
  std::expected<std::string, std::string> download(const Update& update,
                                                   const DownloadProgress& progress = {}) const;

  // Verifies `package` again and replaces the installed program with it.
  std::expected<void, std::string> install(const Update& update, std::string_view package) const;

  // Succeeds only for a package signed by the configured key as `update` says.
  std::expected<void, std::string> verify(const Update& update, std::string_view package) const;

 private:
  UpdaterSettings settings_;
  UpdaterConfig config_;
};

// The updater behind the page's operations, with the handles ("rid") the page keeps.
class UpdaterPlugin {
 public:
  explicit UpdaterPlugin(Updater updater) : updater_(std::move(updater)) {}

  std::expected<nlohmann::json, std::string> check(const nlohmann::json& args);
  std::expected<nlohmann::json, std::string> download(
      const nlohmann::json& args, const std::function<void(const nlohmann::json&)>& send);
  std::expected<nlohmann::json, std::string> install(const nlohmann::json& args);
  std::expected<nlohmann::json, std::string> download_and_install(
      const nlohmann::json& args, const std::function<void(const nlohmann::json&)>& send);

 private:
  std::expected<std::shared_ptr<const Update>, std::string> find_update(const nlohmann::json& args,
                                                                        std::string_view key);

  Updater updater_;
  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<const Update>> updates_;
  // Only the newest download is kept: the page never uses an earlier one again.
  std::uint32_t bytes_rid_ = 0;
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace jorv::shell::updater
