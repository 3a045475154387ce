// The self-update as a user meets it: the real program, built with a loopback HTTPS update host,
// its test authority and a test signing key, finds a release signed with minisign, downloads it
// in the background, and the banner's "restart" installs it over the running program's file and
// starts the new program in its place.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "shell/updater/minisign.h"

extern char** environ;

namespace jorv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr auto kStepLimit = 60s;
const char* const kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// What the release installs: a stand-in for version 1.0.5 that records its start.
const char* const kNewProgram =
    "#!/bin/sh\n"
    "printf '1.0.5 %s\\n' \"$*\" > \"$HOME/started-version\"\n";

[[maybe_unused]] std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = kStepLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef JORV_SELF_UPDATE_STUDIO_EXE
    GTEST_SKIP() << "built without the self-update copy of the program (JORV_BUILD_E2E)";
#else
    char pattern[] = "/tmp/jorv-self-update-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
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

    driver_port_ = free_port();
    std::string port_arg = "--port=" + std::to_string(driver_port_);
    char* args[] = {const_cast<char*>("/usr/bin/WebKitWebDriver"), port_arg.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&driver_, args[0], nullptr, nullptr, args, environ), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", driver_port_);
    client_->set_read_timeout(60, 0);
    ASSERT_TRUE(eventually([&] {
      auto status = client_->Get("/status");
      return status && status->status == 200;
    }));
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", installed_.string()}, {"args", {"--automation"}}}}}}}}};
    auto created = client_->Post("/session", caps.dump(), "application/json");
    ASSERT_TRUE(created) << "no answer from the driver";
    ASSERT_EQ(created->status, 200) << created->body;
    session_ = json::parse(created->body)["value"]["sessionId"].get<std::string>();
#endif
  }

  void TearDown() override {
    if (!session_.empty()) {
      // After the restart the driver has lost its program; it need not answer.
      client_->set_read_timeout(5, 0);
      client_->Delete("/session/" + session_);
    }
    if (driver_ > 0) {
      ::kill(driver_, SIGTERM);
      int status = 0;
      ::waitpid(driver_, &status, 0);
    }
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
    ASSERT_TRUE(eventually([&] { return server_->is_running(); }, 5s));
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
    std::string url = "/session/" + session_ + path;
    httplib::Result reply =
        method == "GET"
            ? client_->Get(url)
            : client_->Post(url, body.is_null() ? "{}" : body.dump(), "application/json");
    if (!reply) return json{{"error", "no answer from the driver"}};
    auto parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) return json{{"error", reply->body}};
    if (reply->status != 200) return json{{"error", parsed["value"]}};
    return parsed["value"];
  }

  // The first displayed element matching `xpath`, waited for.
  std::optional<std::string> find(const std::string& xpath) {
    std::optional<std::string> found;
    eventually([&] {
      auto elements = command("POST", "/elements", {{"using", "xpath"}, {"value", xpath}});
      if (!elements.is_array()) return false;
      for (const auto& element : elements) {
        auto id = element[kElementKey].get<std::string>();
        if (command("GET", "/element/" + id + "/displayed") == true) {
          found = id;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  stdfs::path root_;
  stdfs::path home_;
  stdfs::path installed_;
  std::string original_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread server_thread_;
  std::mutex requests_mutex_;
  std::set<std::string> requests_;
  std::uint16_t driver_port_ = 0;
  pid_t driver_ = -1;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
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
