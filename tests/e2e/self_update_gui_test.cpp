// The self-update as a user meets it: the real program, built with a loopback HTTPS update host,
// its test authority and a test signing key, finds a release signed with minisign, downloads it
// in the background, and the banner's "restart" installs it over the running program's file and
// starts the new program in its place.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "shell/updater/minisign.h"

namespace jorv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr auto kStepLimit = 60s;

// What the release installs: a stand-in for version 1.0.5 that records its start.
const char* const kNewProgram =
    "#!/bin/sh\n"
    "printf '1.0.5 %s\\n' \"$*\" > \"$HOME/started-version\"\n";

template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = kStepLimit) {
  return wait_until(check, limit);
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef JORV_SELF_UPDATE_STUDIO_EXE
    GTEST_SKIP() << "built without the self-update copy of the program (JORV_BUILD_E2E)";
#else
    if (!in_own_network()) GTEST_SKIP() << own_network_failure();
    root_ = make_temp_dir("jorv-self-update");
    ASSERT_FALSE(root_.empty());
    home_ = root_ / "home";
    for (const char* dir : {"home", "tmp", "cache", "config", "data", "bin", "release"}) {
      stdfs::create_directories(root_ / dir);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::unsetenv("APPIMAGE");
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);

    // The update replaces the file the program runs from, so it runs from a copy of its own.
    installed_ = root_ / "bin" / "jorv-studio";
    stdfs::copy_file(JORV_SELF_UPDATE_STUDIO_EXE, installed_);
    original_ = slurp(installed_);

    serve_release();

    std::string failed = driver_.start(installed_.string(), kStepLimit);
    ASSERT_TRUE(failed.empty()) << failed;
#endif
  }

  void TearDown() override {
    // After the restart the driver has lost its program; it need not answer.
    if (!driver_.session().empty()) driver_.client().set_read_timeout(5, 0);
    driver_.stop();
    if (server_) {
      server_->stop();
      server_thread_.join();
    }
    std::error_code ec;
    if (!root_.empty()) stdfs::remove_all(root_, ec);
  }

#ifdef JORV_SELF_UPDATE_STUDIO_EXE
  // The update server: version 1.0.5 for linux-x86_64, signed by the build's release key.
  void serve_release() {
    const stdfs::path keys = JORV_SELF_UPDATE_KEYS;
    const stdfs::path package = root_ / "release" / "jorv-studio";
    std::ofstream(package, std::ios::binary) << kNewProgram;
    std::string sign = "minisign -S -s '" + (keys / "minisign.key").string() + "' -m '" +
                       package.string() + "' >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(sign.c_str()), 0) << "minisign could not sign the release";
    const std::string base = "https://127.0.0.1:" + std::to_string(JORV_SELF_UPDATE_PORT);
    json manifest = {
        {"version", "1.0.5"},
        {"notes", "The self-update test's release"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        { "platforms",
          {
            { "linux-x86_64",
              { {"url", base + "/jorv-studio-1.0.5"},
                { "signature",
                  shell::updater::base64_encode(slurp(stdfs::path(package) += ".minisig")) } } }
          } }};
    std::string manifest_text = manifest.dump();
    std::string package_bytes = slurp(package);

    server_ = std::make_unique<httplib::SSLServer>((keys / "cert.pem").c_str(),
                                                   (keys / "key.pem").c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/latest.json",
                 [this, manifest_text](const httplib::Request& req, httplib::Response& res) {
                   note(req.path);
                   res.set_content(manifest_text, "application/json");
                 });
    server_->Get("/jorv-studio-1.0.5",
                 [this, package_bytes](const httplib::Request& req, httplib::Response& res) {
                   note(req.path);
                   res.set_content(package_bytes, "application/octet-stream");
                 });
    ASSERT_TRUE(server_->bind_to_port("127.0.0.1", JORV_SELF_UPDATE_PORT))
        << "port " << JORV_SELF_UPDATE_PORT << " is taken";
    server_thread_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(eventually([&] { return server_->is_running(); }, 60s));
  }
#endif

  void note(const std::string& path) {
    std::lock_guard lock(requests_mutex_);
    requests_.insert(path);
  }
  bool requested(const std::string& path) {
    std::lock_guard lock(requests_mutex_);
    return requests_.contains(path);
  }

  json command(const std::string& method, const std::string& path, const json& body = nullptr) {
    return driver_.command(method, path, body);
  }

  // The first displayed element matching `xpath`, waited for.
  std::optional<std::string> find(const std::string& xpath) {
    auto element = driver_.find(xpath, kStepLimit);
    if (!element) return std::nullopt;
    return element_id(*element);
  }

  stdfs::path root_;
  stdfs::path home_;
  stdfs::path installed_;
  std::string original_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread server_thread_;
  std::mutex requests_mutex_;
  std::set<std::string> requests_;
  WebDriver driver_;
};

TEST_F(SelfUpdate, FindsDownloadsInstallsAndRestartsAsTheNewVersion) {
  // The page checks at start and downloads the signed release in the background; only then does
  // the banner offer the restart, and until it is followed the installed program is untouched.
  auto restart = find("//*[normalize-space(text())='restart']");
  ASSERT_TRUE(restart) << "the update banner never showed";
  EXPECT_TRUE(requested("/latest.json"));
  EXPECT_TRUE(requested("/jorv-studio-1.0.5"));
  EXPECT_EQ(slurp(installed_), original_) << "a download alone installs nothing";

  // "restart" installs the kept update and starts the program anew: the new version runs.
  command("POST", "/element/" + *restart + "/click");
  const stdfs::path started = home_ / "started-version";
  ASSERT_TRUE(eventually([&] { return stdfs::exists(started) && !slurp(started).empty(); }))
      << "the new version never started";
  EXPECT_TRUE(slurp(started).starts_with("1.0.5 --automation")) << slurp(started);
  EXPECT_EQ(slurp(installed_), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the installed program stays executable";
}

}  // namespace
}  // namespace jorv::e2e
