/*
 * Carries an update from manifest to installed program. `Updater::check` fetches a manifest and
 * turns it into an `Update`, `download` fetches the package that names and checks its signature,
 * and `install` checks the signature again before it hands the bytes to the file or bundle
 * installer. `UpdaterPlugin` puts numbered handles in front of these steps, so the page has to
 * check first, then download, then install with both numbers. Its lock covers the handle tables
 * only, not the network or disk work. Errors travel up as text.
 */
#include "shell/updater/updater.h"

#include "shell/updater/install.h"
#include "shell/updater/minisign.h"
#include "shell/updater/restart.h"
#include "shell/updater/version.h"

namespace jorv::shell::updater {

namespace {

// A missing key and a value of another type both give none, so a manifest whose "pub_date" is a
// number is accepted and simply has no date.
std::optional<std::string> optional_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::uint32_t, std::string> rid_of(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::unexpected(std::string("invalid args: expected an object"));
  auto it = args.find(key);
  // Fractions are refused, even 1.0. An unsigned value too large for 64 signed bits turns negative
  // in the conversion and fails the first test; the second keeps the cast to 32 bits from wrapping
  // 4294967296 to 0.
  if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > UINT32_MAX) {
    return std::unexpected("invalid args `" + std::string(key) + "`: expected a resource id");
  }
  return it->get<std::uint32_t>();
}

// Reads one manifest; none when it offers nothing newer than `current`.
std::expected<std::optional<Update>, std::string> read_manifest(std::string_view text,
                                                                const Version& current,
                                                                const UpdaterConfig& config) {
  // Parsing without exceptions: bad JSON comes back as a discarded value, which the next test
  // turns into an error text.
  nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return std::unexpected(std::string("the update manifest is not a JSON object"));
  }
  auto version_text = optional_string(manifest, "version");
  if (!version_text) return std::unexpected(std::string("the update manifest has no version"));
  auto version = parse_version(*version_text);
  if (!version) return std::unexpected("the update manifest has an " + version.error());
  // Decided before the platforms are read, so a manifest with nothing newer is no error even when
  // it lacks an entry for this platform. With 1.0.5 running, both 1.0.5 and 1.0.4 end here.
  if (compare(*version, current) <= 0) return std::optional<Update>();

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return std::unexpected(std::string("the update manifest has no platforms"));
  }
  auto entry = platforms->find(config.target);
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("the update manifest has no entry for " + config.target);
  }
  auto url = optional_string(*entry, "url");
  if (!url) return std::unexpected("the update entry for " + config.target + " has no url");
  auto signature = optional_string(*entry, "signature");
  // Refused here so that the page is never offered an update that `verify` would reject for want
  // of a signature. Whether the signature is well formed shows only after the download.
  if (!signature || signature->empty()) {
    return std::unexpected("the update entry for " + config.target + " has no signature");
  }
  Update update;
  update.current_version = config.current_version;
  update.version = *version_text;
  update.date = optional_string(manifest, "pub_date");
  update.body = optional_string(manifest, "notes");
  update.target = config.target;
  update.download_url = *url;
  update.signature = *signature;
  // Must stay the last use of `manifest`: `platforms` and `entry` point into it, and the fields
  // above were copied out before the move.
  update.raw_json = std::move(manifest);
  return std::optional<Update>(std::move(update));
}

// Progress messages in the form the page's download channel expects.
DownloadProgress progress_for(const std::function<void(const nlohmann::json&)>& send) {
  DownloadProgress progress;
  // Without a receiver the callbacks stay empty. Otherwise they hold `send` by reference, so the
  // result must not outlive it; the callers use it within a single download call.
  if (!send) return progress;
  progress.started = [&send](std::optional<std::uint64_t> length) {
    send({{"event", "Started"},
          {"data", {{"contentLength", length ? nlohmann::json(*length) : nullptr}}}});
  };
  progress.chunk = [&send](std::size_t n) {
    send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
  };
  progress.finished = [&send] { send({{"event", "Finished"}}); };
  return progress;
}

}  // namespace

std::expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(std::string("invalid updater settings: expected an object"));
  }
  UpdaterSettings settings;
  auto endpoints = value.find("endpoints");
  // A missing list is accepted and leaves no endpoints, which `Updater::check` reports later. The
  // public key is required, but it is not decoded until a package is verified.
  if (endpoints != value.end()) {
    if (!endpoints->is_array()) {
      return std::unexpected(std::string("invalid updater settings: `endpoints` is not a list"));
    }
    for (const auto& e : *endpoints) {
      if (!e.is_string()) {
        return std::unexpected(std::string("invalid updater settings: an endpoint is not text"));
      }
      settings.endpoints.push_back(e.get<std::string>());
    }
  }
  auto pubkey = optional_string(value, "pubkey");
  if (!pubkey) return std::unexpected(std::string("invalid updater settings: missing `pubkey`"));
  settings.pubkey = *pubkey;
  if (auto windows = value.find("windows"); windows != value.end() && windows->is_object()) {
    if (auto mode = optional_string(*windows, "installMode")) settings.windows_install_mode = *mode;
  }
  return settings;
}

std::string default_target() {
#if defined(__APPLE__)
  const std::string os = "darwin";
#elif defined(_WIN32)
  const std::string os = "windows";
#else
  const std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const std::string arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const std::string arch = "aarch64";
#elif defined(__i386__)
  const std::string arch = "i686";
#else
  const std::string arch = "unknown";
#endif
  // The result is looked up as a key in the manifest's "platforms", so its spelling must match the
  // published one, such as "linux-aarch64".
  return os + "-" + arch;
}

InstallKind default_install_kind() {
#if defined(__APPLE__)
  return InstallKind::bundle;
#else
  return InstallKind::executable;
#endif
}

std::filesystem::path default_install_target() {
  auto exe = current_executable();
#if defined(__APPLE__)
  // <bundle>.app/Contents/MacOS/<executable>
  auto bundle = exe.parent_path().parent_path().parent_path();
  // From "/Applications/A.app/Contents/MacOS/a" three steps up lead to "/Applications/A.app".
  if (bundle.extension() == ".app") return bundle;
#endif
  return exe;
}

Updater::Updater(UpdaterSettings settings, UpdaterConfig config)
    : settings_(std::move(settings)), config_(std::move(config)) {
  if (config_.target.empty()) config_.target = default_target();
  // Path and kind are set as a pair, so a kind configured without a path is overwritten. The path
  // can still be empty when the running executable was not found; `install` reports that.
  if (config_.install_path.empty()) {
    config_.install_path = default_install_target();
    config_.install_kind = default_install_kind();
  }
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  auto current = parse_version(config_.current_version);
  if (!current) return std::unexpected("the running program has an " + current.error());
  if (settings_.endpoints.empty()) {
    return std::unexpected(std::string("the updater has no endpoint configured"));
  }
  // Works on a copy, so the manifest's tighter limits don't reach the package download, which
  // starts from `config_.fetch` again.
  FetchOptions options = config_.fetch;
  options.connect_timeout = config_.manifest_limits.connect;
  options.timeout = config_.manifest_limits.total;
  options.max_bytes = config_.manifest_limits.max_body;
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    if (!is_https(endpoint)) {
      last_error = "the update endpoint must use https: " + endpoint;
      continue;
    }
    auto body = fetch(endpoint, options);
    if (!body) {
      // The size error is recognised by its exact text, so both sides must build it with
      // over_limit_text and the same limit.
      last_error = body.error() == over_limit_text(options.max_bytes)
                       ? "the update manifest is larger than " + http::size_text(options.max_bytes)
                       : body.error();
      continue;
    }
    // The first endpoint that delivers a body settles the result, even if its manifest turns out
    // to be invalid; later endpoints only stand in for failed fetches.
    return read_manifest(*body, *current, config_);
  }
  // The list is not empty and each pass that got here set the text, so this is the reason of the
  // last endpoint tried.
  return std::unexpected(last_error);
}

std::expected<void, std::string> Updater::verify(const Update& update,
                                                 std::string_view package) const {
  auto key = decode_public_key(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  if (update.signature.empty()) {
    return std::unexpected("the update entry for " + update.target + " has no signature");
  }
  auto signature = decode_signature(update.signature);
  if (!signature) return std::unexpected(signature.error());
  // Qualified because the plain name would find this member function instead of the one that
  // checks the signature.
  return updater::verify(*key, *signature, package);
}

std::expected<std::string, std::string> Updater::download(const Update& update,
                                                          const DownloadProgress& progress) const {
  bool started = false;
  // The wrapper notes whether the start was reported, even if the caller passed no `started`
  // callback. It refers to locals, which live until fetch returns.
  FetchProgress fetch_progress{
      [&](std::optional<std::uint64_t> length) {
        started = true;
        if (progress.started) progress.started(length);
      },
      progress.chunk,
  };
  FetchOptions options = config_.fetch;
  options.max_bytes = config_.max_package_bytes;
  auto body = fetch(update.download_url, options, &fetch_progress);
  if (!body) {
    if (options.max_bytes != 0 && body.error() == over_limit_text(options.max_bytes)) {
      return std::unexpected("the update package is larger than " +
                             http::size_text(options.max_bytes) + " and was refused");
    }
    return body;
  }
  // An empty body delivers no chunk; the page still hears the start before the end.
  if (!started && progress.started) progress.started(0);
  // Sent when the transfer ends, before the signature is checked: a page can hear "Finished" and
  // still have the call rejected. The bytes are returned only after the check succeeds.
  if (progress.finished) progress.finished();
  if (auto verified = verify(update, *body); !verified) return std::unexpected(verified.error());
  return body;
}

std::expected<void, std::string> Updater::install(const Update& update,
                                                  std::string_view package) const {
  // The bytes come from the caller and need not be those that `download` checked, so nothing on
  // disk is touched until they match this update's signature.
  if (auto verified = verify(update, package); !verified) return verified;
  if (config_.install_path.empty()) {
    return std::unexpected(std::string("the installed program could not be found"));
  }
  if (config_.install_kind == InstallKind::bundle) {
    return install_bundle(config_.install_path, package);
  }
  return install_executable(config_.install_path, package);
}

std::expected<nlohmann::json, std::string> UpdaterPlugin::check(const nlohmann::json&) {
  auto found = updater_.check();
  if (!found) return std::unexpected(found.error());
  if (!*found) return nlohmann::json(nullptr);
  auto update = std::make_shared<const Update>(std::move(**found));
  std::uint32_t rid;
  {
    // The lock covers only the number and the table entry. Each update found gets a new handle,
    // and earlier ones stay valid. The answer can be built after the lock is released because the
    // update is const and shared.
    std::lock_guard lock(mutex_);
    rid = next_rid_++;
    updates_[rid] = update;
  }
  nlohmann::json answer = {
      {"rid", rid},
      {"currentVersion", update->current_version},
      {"version", update->version},
      {"date", update->date ? nlohmann::json(*update->date) : nlohmann::json(nullptr)},
      {"body", update->body ? nlohmann::json(*update->body) : nlohmann::json(nullptr)},
      {"rawJson", update->raw_json},
  };
  return answer;
}

std::expected<std::shared_ptr<const Update>, std::string> UpdaterPlugin::find_update(
    const nlohmann::json& args, std::string_view key) {
  auto rid = rid_of(args, key);
  if (!rid) return std::unexpected(rid.error());
  std::lock_guard lock(mutex_);
  auto it = updates_.find(*rid);
  if (it == updates_.end()) return std::unexpected(std::string("resource id invalid"));
  // Returns shared ownership, so the caller can go on using the update through a long download
  // after the lock is released.
  return it->second;
}

std::expected<nlohmann::json, std::string> UpdaterPlugin::download(
    const nlohmann::json& args, const std::function<void(const nlohmann::json&)>& send) {
  auto update = find_update(args, "rid");
  if (!update) return std::unexpected(update.error());
  auto bytes = updater_.download(**update, progress_for(send));
  if (!bytes) return std::unexpected(bytes.error());
  // Taken only after the transfer, so other calls are not held up by it. Updates and packages draw
  // from one counter and never share a number: a check gives 1, a download 2, and a second
  // download 3, after which 2 is refused.
  std::lock_guard lock(mutex_);
  bytes_rid_ = next_rid_++;
  bytes_ = std::make_shared<const std::string>(std::move(*bytes));
  return nlohmann::json(bytes_rid_);
}

std::expected<nlohmann::json, std::string> UpdaterPlugin::install(const nlohmann::json& args) {
  auto update = find_update(args, "updateRid");
  if (!update) return std::unexpected(update.error());
  auto bytes_rid = rid_of(args, "bytesRid");
  if (!bytes_rid) return std::unexpected(bytes_rid.error());
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(mutex_);
    // Before the first download `bytes_rid_` is 0, so a "bytesRid" of 0 would match; the test for
    // `bytes_` refuses it.
    if (*bytes_rid != bytes_rid_ || !bytes_) {
      return std::unexpected(std::string("resource id invalid"));
    }
    // The copy keeps this package alive if another download replaces `bytes_` during the install.
    // Nothing ties it to the chosen update here; a package that belongs to another one fails the
    // signature check in `Updater::install`.
    bytes = bytes_;
  }
  if (auto installed = updater_.install(**update, *bytes); !installed) {
    return std::unexpected(installed.error());
  }
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> UpdaterPlugin::download_and_install(
    const nlohmann::json& args, const std::function<void(const nlohmann::json&)>& send) {
  auto update = find_update(args, "rid");
  if (!update) return std::unexpected(update.error());
  // The package stays local and gets no handle, so one kept from an earlier `download` remains
  // usable. The signature is checked twice, once in each step.
  auto bytes = updater_.download(**update, progress_for(send));
  if (!bytes) return std::unexpected(bytes.error());
  if (auto installed = updater_.install(**update, *bytes); !installed) {
    return std::unexpected(installed.error());
  }
  return nlohmann::json(nullptr);
}

}  // namespace jorv::shell::updater
