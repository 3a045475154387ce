/*
 * Exercises check, download and install against a local HTTPS server, and calls the install and
 * restart functions directly. The server, its certificate and its routes are shared by the whole
 * suite, while each test gets its own folder, key and installed file. A typical test publishes a
 * release with serve_release, builds an updater with make_updater, which trusts the suite's
 * certificate, and then compares the file at installed_ with what should be there. Server threads
 * read the routes while a test changes them, so both sides take routes_mutex_. Tests that need a
 * stalling or endless peer start a FakeVendor instead.
 */
#include "shell/updater/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/sleeper.h"
#include "common/tmpfs.h"
#include "fakes/vendor/fake_vendor.h"
#include "minisign_tool.h"
#include "package_builder.h"
#include "shell/updater/install.h"
#include "shell/updater/restart.h"
#include "signing.h"
#include "support/fs/fs.h"

namespace jorv::shell::updater {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::make_tar_gz;
using testing::MinisignToolKey;
using testing::TarEntry;
using testing::TestKey;

// mkdtemp writes the chosen suffix into `pattern`, so the returned path names the new folder.
// Removing it is up to the caller.
stdfs::path make_temp_dir() {
  char pattern[] = "/tmp/jorv-updater-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

// st_mode also holds the file type, which the mask drops: 0100750 for a regular file becomes 0750.
mode_t mode_of(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// One HTTPS server with a self-signed certificate for the whole suite; each test sets what it
// serves.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the handler and routes_ exist before the thread starts to listen, the port
  // is bound first so that base() knows it, and the last loop waits until the server runs, so that
  // no test connects too early.
  static void SetUpTestSuite() {
    certs_ = new stdfs::path(make_temp_dir());
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
        " -keyout '" +
        (*certs_ / "key.pem").string() + "' -out '" + (*certs_ / "cert.pem").string() +
        "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
    server_ = new httplib::SSLServer((*certs_ / "cert.pem").c_str(), (*certs_ / "key.pem").c_str());
    ASSERT_TRUE(server_->is_valid());
    // The first word of a served body can select a special kind of reply; any other body is sent
    // as it is with status 200. The substr offsets below are the lengths of these words with their
    // space, 9 for "REDIRECT " and "ANNOUNCE ", 5 for "GZIP " and 8 for "CHUNKED ".
    server_->Get("/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(routes_mutex_);
      auto it = routes_->find(req.path);
      if (it == routes_->end()) {
        res.status = 404;
        return;
      }
      if (it->second.starts_with("REDIRECT ")) {
        res.set_redirect(it->second.substr(9));
        return;
      }
      if (it->second.starts_with("ANNOUNCE ")) {
        // A body of this many zero bytes, sent for as long as the client reads.
        const std::size_t length = std::stoull(it->second.substr(9));
        // Giving the length here puts it in the reply's head, so the client knows the size before
        // the first byte of the body.
        res.set_content_provider(
            length, "application/octet-stream",
            [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              static const std::string zeros(64 * 1024, '\0');
              // The last piece is cut to what is left, so the body ends exactly at the announced
              // length. 300 MiB go out as up to 4800 pieces of one shared 64 KiB buffer and are
              // not held in memory.
              return sink.write(zeros.data(), std::min(zeros.size(), length - offset));
            });
        return;
      }
      if (it->second.starts_with("GZIP ")) {
        // The body is compressed already and the header merely says so. The length in the head is
        // therefore that of the compressed bytes and tells nothing about the unpacked size.
        res.set_header("Content-Encoding", "gzip");
        res.set_content(it->second.substr(5), "application/octet-stream");
        return;
      }
      if (it->second.starts_with("CHUNKED ")) {
        // No announced length: only the bytes received tell the size.
        auto body = std::make_shared<std::string>(it->second.substr(8));
        // httplib calls the provider after this handler has returned and released the lock, when a
        // test may already replace the route. The captured shared_ptr keeps this reply's body
        // alive until then.
        res.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
              if (offset >= body->size()) {
                // Ends the chunked body, since there is no length from which the client could tell
                // that it is complete.
                sink.done();
                return true;
              }
              return sink.write(body->data() + offset,
                                std::min<std::size_t>(body->size() - offset, 64 * 1024));
            });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    routes_ = new std::map<std::string, std::string>();
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, so that join() can finish; the server and the routes
  // are deleted only after the thread that uses them is gone.
  static void TearDownTestSuite() {
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
    delete routes_;
    stdfs::remove_all(*certs_);
    delete certs_;
  }

  void SetUp() override {
    dir_ = make_temp_dir();
    installed_ = dir_ / "jorv-studio";
    ASSERT_TRUE(fs::write_file(installed_, "old program", 0750));
    // A mode given when a file is created is narrowed by the umask (077 would leave 0700), whereas
    // chmod sets it exactly. Later checks expect these 0750 bits to survive an update.
    ASSERT_EQ(::chmod(installed_.c_str(), 0750), 0);
    std::lock_guard lock(routes_mutex_);
    routes_->clear();
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  static std::string base() { return "https://127.0.0.1:" + std::to_string(port_); }
  // A later call for the same path replaces the earlier body. Tests rely on this when they publish
  // a release and then swap what /pkg answers, while the signature in the manifest stays that of
  // the first package.
  static void serve(const std::string& path, std::string body) {
    std::lock_guard lock(routes_mutex_);
    (*routes_)[path] = std::move(body);
  }
  // A manifest offering `version` with the package at /pkg signed by `signer`.
  static void serve_release(const std::string& version, const std::string& package,
                            const TestKey& signer, std::optional<json> entry = std::nullopt) {
    // `entry` replaces the whole linux-x86_64 object, so a test can leave out the signature, use
    // one from another key or point to another URL. The signature made by `signer` is then not
    // published.
    json manifest = {
        {"version", version},
        {"notes", "Faster installs"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", entry.value_or(json{{"url", base() + "/pkg"},
                                               {"signature", signer.signature(package)}})},
          {"darwin-x86_64", {{"url", base() + "/mac"}, {"signature", "x"}}}}},
    };
    serve("/latest.json", manifest.dump());
    serve("/pkg", package);
  }

  // Empty arguments stand for the defaults, this suite's manifest and key_, so an empty endpoint
  // list or an empty key cannot be tested through this helper.
  Updater make_updater(std::vector<std::string> endpoints = {}, std::string pubkey = {},
                       std::uint64_t max_package_bytes = kMaxPackageBytes) const {
    if (endpoints.empty()) endpoints.push_back(base() + "/latest.json");
    UpdaterConfig config;
    config.current_version = "1.0.4";
    config.target = "linux-x86_64";
    config.install_path = installed_;
    config.install_kind = InstallKind::executable;
    config.fetch.ca_file = (*certs_ / "cert.pem").string();
    config.fetch.timeout = std::chrono::seconds(20);
    config.max_package_bytes = max_package_bytes;
    if (pubkey.empty()) pubkey = key_.setting();
    return Updater(UpdaterSettings{std::move(endpoints), std::move(pubkey)}, std::move(config));
  }

  // Pointers, because these objects are created in SetUpTestSuite and deleted in
  // TearDownTestSuite, not before main and after it like plain static objects.
  static inline stdfs::path* certs_ = nullptr;
  static inline httplib::SSLServer* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline std::map<std::string, std::string>* routes_ = nullptr;
  static inline std::mutex routes_mutex_;
  static inline int port_ = 0;

  // A new key for every test, so a signature made in one test does not verify in another.
  TestKey key_ = TestKey::make();
  stdfs::path dir_;
  stdfs::path installed_;
};

TEST_F(UpdaterTest, CheckOffersOnlyGreaterVersions) {
  struct Case {
    const char* offered;
    bool found;
  };
  // By the rules of semantic versioning a pre-release comes before its release, so 1.0.4-rc.1 is
  // older than the running 1.0.4, while 1.1.0-beta is newer because the minor number decides
  // first. A leading "v" is accepted.
  for (const Case& c :
       {Case{"1.0.4", false}, Case{"1.0.3", false}, Case{"0.9.9", false}, Case{"1.0.4-rc.1", false},
        Case{"1.0.5", true}, Case{"1.1.0-beta", true}, Case{"v2.0.0", true}}) {
    serve_release(c.offered, "pkg", key_);
    auto found = make_updater().check();
    // Two layers: the outer result tells whether the check worked, the inner one whether there is
    // something to offer. Having no update is a success with an empty inner value.
    ASSERT_TRUE(found) << c.offered << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.found) << c.offered;
  }
}

TEST_F(UpdaterTest, CheckFailsWithClearTexts) {
  const std::string http_endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/latest.json";
  EXPECT_EQ(make_updater({http_endpoint}).check().error(),
            "the update endpoint must use https: " + http_endpoint);

  serve_release("1.0.5", "pkg", key_, json{{"url", base() + "/pkg"}});
  EXPECT_EQ(make_updater().check().error(), "the update entry for linux-x86_64 has no signature");
  // An empty signature is answered like a missing one, so it is refused at the check and not only
  // when the package is verified.
  serve_release("1.0.5", "pkg", key_, json{{"url", base() + "/pkg"}, {"signature", ""}});
  EXPECT_EQ(make_updater().check().error(), "the update entry for linux-x86_64 has no signature");

  serve("/latest.json", R"({"version":"1.0.5","platforms":{"darwin-x86_64":{}}})");
  EXPECT_EQ(make_updater().check().error(), "the update manifest has no entry for linux-x86_64");
  // This manifest has no entry for the target either; the expected text shows that the version is
  // looked at first.
  serve("/latest.json", R"({"version":"one","platforms":{}})");
  EXPECT_EQ(make_updater().check().error(), "the update manifest has an invalid version \"one\"");
  serve("/latest.json", "<html>");
  EXPECT_EQ(make_updater().check().error(), "the update manifest is not a JSON object");

  // Redirects are followed over https only.
  serve("/moved.json", "REDIRECT " + http_endpoint);
  // The endpoint itself is https and passes the scheme check, so the refusal has to come from the
  // redirect target.
  auto redirected = make_updater({base() + "/moved.json"}).check();
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "error following redirect for url (" + base() +
                                    "/moved.json): the https request was redirected to a non-https "
                                    "address");

  EXPECT_EQ(make_updater({base() + "/missing.json"}).check().error(),
            "the update server answered with status 404");

  // A certificate that is not trusted fails the transfer.
  UpdaterConfig config;
  config.current_version = "1.0.4";
  config.install_path = installed_;
  // This configuration names no ca_file, so nothing vouches for the self-signed certificate and
  // the transfer fails before any status or manifest arrives.
  Updater untrusting(UpdaterSettings{{base() + "/latest.json"}, key_.setting()}, config);
  EXPECT_TRUE(untrusting.check().error().starts_with("error sending request for url"));

  // A later endpoint answers when an earlier one fails.
  serve_release("1.0.5", "pkg", key_);
  // The 404 of the first endpoint is not reported once the second one has answered.
  auto found = make_updater({base() + "/missing.json", base() + "/latest.json"}).check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->has_value());
}

// A manifest server that stays silent, never ends its reply or only trickles it: the check fails
// within the manifest's limits, and what it holds never grows past the ceiling.
TEST_F(UpdaterTest, ManifestChecksEndWithinTheLimits) {
  using namespace std::chrono_literals;
  auto files = fakes::write_self_signed_certificate(dir_);
  fakes::FakeVendor server(files);
  server.route("GET", "/silent.json", {.action = fakes::Action::kStall});
  // The body opens a JSON string and does not close it, so what has arrived at any moment is no
  // complete manifest and the client has to keep reading.
  server.route("GET", "/endless.json",
               {.body = R"({"version":"9.9.9","notes":")", .action = fakes::Action::kEndless});
  // Two bytes every 100 ms are about 20 bytes a second. Within the 2 s of `quick` that makes some
  // 40 bytes, so the time limit ends this case and not the size limit.
  server.route("GET", "/drip.json",
               {.body = R"({"version":"9.9.9","notes":")",
                .action = fakes::Action::kEndless,
                .piece_bytes = 2,
                .piece_pause = 100ms});
  struct Case {
    std::string path;
    http::JsonLimits limits;
    std::string text;
  };
  const http::JsonLimits quick{.connect = 1s, .total = 2s};
  // The texts also tell how far the request came: "error sending request" when no reply began,
  // "request or response body error" once the body was under way. The last case leaves the limits
  // at their defaults, and its text shows a ceiling of 16 MiB for the manifest.
  for (const Case& c : std::vector<Case>{
           {"/silent.json", quick,
            "error sending request for url (" + server.base_url() +
                "/silent.json): Operation timed out"},
           {"/drip.json", quick,
            "request or response body error for url (" + server.base_url() +
                "/drip.json): Operation timed out"},
           {"/endless.json",
            {.max_body = 64 * 1024},
            "the update manifest is larger than 65536 bytes"},
           {"/endless.json", {}, "the update manifest is larger than 16 MiB"},
       }) {
    UpdaterConfig config;
    config.current_version = "1.0.4";
    config.target = "linux-x86_64";
    config.install_path = installed_;
    config.fetch.ca_file = files.cert.string();
    config.manifest_limits = c.limits;
    Updater updater(UpdaterSettings{{server.base_url() + c.path}, key_.setting()}, config);
    const auto start = std::chrono::steady_clock::now();
    auto checked = updater.check();
    ASSERT_FALSE(checked) << c.path;
    // Only the start is compared, as the error may go on with details that differ from run to run.
    EXPECT_TRUE(checked.error().starts_with(c.text)) << checked.error();
    // Far above the 2 s of `quick`, so that a busy machine does not fail the test, yet low enough
    // to notice a check that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.path;
  }
}

// A package server that trickles below the floor, or sends more than it announced: the download
// ends instead of holding on.
TEST_F(UpdaterTest, PackageDownloadsThatTrickleOrRunPastTheirLengthEnd) {
  using namespace std::chrono_literals;
  auto files = fakes::write_self_signed_certificate(dir_);
  fakes::FakeVendor server(files);
  const std::string package = "new program";
  // 50 bytes every 100 ms are about 500 bytes a second, below the floor of 1 KiB/s although data
  // keeps coming.
  server.route("GET", "/drip",
               {.body = package,
                .action = fakes::Action::kEndless,
                .piece_bytes = 50,
                .piece_pause = 100ms});
  // Chunk sizes are hexadecimal: 16 means 22 bytes, two copies of the 11-byte package, while the
  // head announces 11. The chunk of size 0 ends the body properly, so its length is the one thing
  // wrong with it.
  server.route("GET", "/long",
               {.headers = {{"Content-Length", "11"}, {"Transfer-Encoding", "chunked"}},
                .body = "16\r\n" + package + package + "\r\n0\r\n\r\n"});
  struct Case {
    std::string path;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"/drip", "request or response body error for url (" + server.base_url() +
                         "/drip): Operation too slow"},
           {"/long", "request or response body error for url (" + server.base_url() +
                         "/long): the body is longer than the 11 bytes its head announced"},
       }) {
    UpdaterConfig config;
    config.current_version = "1.0.4";
    config.target = "linux-x86_64";
    config.install_path = installed_;
    config.fetch.ca_file = files.cert.string();
    // The floor of every download, 1 KiB/s, held for 2 s instead of 60; the time-out is only a
    // safety net.
    config.fetch.low_speed = http::LowSpeedLimit{.time = 2s};
    // Longer than the 30 s allowed below, so if the speed floor did not work, the test would fail
    // instead of passing by way of this time-out.
    config.fetch.timeout = 60s;
    Updater updater(UpdaterSettings{{base() + "/latest.json"}, key_.setting()}, config);
    // Filled in by hand in place of a check, so that the download goes straight to the fake
    // server.
    Update update;
    update.target = "linux-x86_64";
    update.download_url = server.base_url() + c.path;
    // Valid for the package, so a refusal cannot be put down to a bad signature.
    update.signature = key_.signature(package);
    const auto start = std::chrono::steady_clock::now();
    auto downloaded = updater.download(update);
    ASSERT_FALSE(downloaded) << c.path;
    EXPECT_TRUE(downloaded.error().starts_with(c.text)) << downloaded.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.path;
  }
  EXPECT_EQ(fs::read_bytes(installed_).value(), "old program");
}

TEST_F(UpdaterTest, PageFlowChecksDownloadsAndInstalls) {
  const std::string package(300'000, 'N');
  serve_release("1.0.5", package, key_);
  UpdaterPlugin plugin(make_updater());

  auto checked = plugin.check(json::object());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["currentVersion"], "1.0.4");
  EXPECT_EQ((*checked)["version"], "1.0.5");
  EXPECT_EQ((*checked)["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ((*checked)["body"], "Faster installs");
  EXPECT_EQ((*checked)["rawJson"]["version"], "1.0.5");
  ASSERT_TRUE((*checked)["rid"].is_number_unsigned());

  std::vector<json> events;
  // The page holds resource ids, not objects: the check gives one for the update, and the download
  // takes it and gives another for the received bytes. Install needs both.
  auto bytes_rid = plugin.download({{"rid", (*checked)["rid"]}, {"onEvent", "__CHANNEL__:1"}},
                                   [&](const json& e) { events.push_back(e); });
  ASSERT_TRUE(bytes_rid) << bytes_rid.error();
  // Started, at least one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  std::size_t received = 0;
  // Leaves out the first and the last event. Writing i + 1 < size() avoids size() - 1, which would
  // wrap around for an empty list.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(fs::read_bytes(installed_).value(), "old program") << "download alone installs nothing";

  auto installed = plugin.install({{"updateRid", (*checked)["rid"]}, {"bytesRid", *bytes_rid}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, nullptr);
  EXPECT_EQ(fs::read_bytes(installed_).value(), package);
  EXPECT_EQ(mode_of(installed_), 0750u) << "the permission bits carry over";
  // The folder held just the installed file before, so a count of one means that whatever the
  // install wrote beside it is gone.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1)
      << "no temporary file stays behind";

  serve_release("1.0.4", package, key_);
  // For the page, having no update is a JSON null and not an error.
  EXPECT_EQ(plugin.check(json::object()).value(), nullptr);

  // Both steps at once, with the next release.
  serve_release("1.0.6", "newer program", key_);
  auto newer = plugin.check(json::object());
  ASSERT_TRUE(newer && newer->is_object());
  // The event callback may be null, here as in plain downloads.
  auto both = plugin.download_and_install({{"rid", (*newer)["rid"]}}, nullptr);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(fs::read_bytes(installed_).value(), "newer program");

  // The package, like the manifest, only comes over https.
  const std::string http_package = "http://127.0.0.1:" + std::to_string(port_) + "/pkg";
  serve_release("1.0.7", package, key_,
                json{{"url", http_package}, {"signature", key_.signature(package)}});
  // The check still offers this release: the scheme of the package URL is looked at when the
  // download starts, not when the manifest is read.
  auto plain = plugin.check(json::object());
  ASSERT_TRUE(plain && plain->is_object());
  EXPECT_EQ(plugin.download({{"rid", (*plain)["rid"]}}, nullptr).error(),
            "the updater only fetches over https: " + http_package);

  EXPECT_EQ(plugin.download({{"rid", 999}}, nullptr).error(), "resource id invalid");
  EXPECT_EQ(plugin.install({{"updateRid", (*checked)["rid"]}, {"bytesRid", 999}}).error(),
            "resource id invalid");
  // A rid given as text is refused and not converted to a number.
  EXPECT_FALSE(plugin.download({{"rid", "1"}}, nullptr));
}

// `size` zero bytes, gzip-compressed: about a 230th of `size`.
std::string gzip_zeros(std::size_t size) {
  z_stream stream{};
  // 31 is 15 + 16: the largest window, plus 16 to ask zlib for a gzip header and trailer. Level 1
  // is the fastest and is enough for zeros.
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[64 * 1024];
  // Feeds the same 1 MiB of zeros again and again, so 300 MiB take 300 rounds and little memory.
  // With a size of 0 there is one round with an empty piece, which still gives a complete gzip
  // stream.
  for (std::size_t left = size;;) {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    // zlib declares next_in without const in its usual setup, but deflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(piece);
    // The last piece carries Z_FINISH, which makes deflate write out everything it holds, and the
    // trailer.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      rc = deflate(&stream, flush);
      // avail_out is the room left in the buffer, so the difference is what this call produced. A
      // buffer filled to the end may mean that more is waiting, hence the repeat until some room
      // is left.
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    if (rc == Z_STREAM_END || left == 0) break;
  }
  deflateEnd(&stream);
  return out;
}

TEST_F(UpdaterTest, APackageOverTheCeilingIsRefusedAndNothingIsInstalled) {
  struct Case {
    const char* name;
    std::string body;
    bool announced;
  };
  const Case cases[] = {
      {"300 MiB announced", "ANNOUNCE " + std::to_string(300ull << 20), true},
      {"gzip bomb of 300 MiB", "GZIP " + gzip_zeros(300ull << 20), false},
  };
  for (const Case& c : cases) {
    serve_release("1.0.5", "pkg", key_);
    // Replaces the package but not its signature. That does not matter here, as the size is
    // refused before the signature could be.
    serve("/pkg", c.body);
    UpdaterPlugin plugin(make_updater());
    auto checked = plugin.check(json::object());
    ASSERT_TRUE(checked && checked->is_object()) << c.name;
    // Adds up what the page was told it received, which shows when the download was cut off.
    std::uint64_t taken = 0;
    auto downloaded = plugin.download({{"rid", (*checked)["rid"]}}, [&](const json& event) {
      if (event["event"] == "Progress") taken += event["data"]["chunkLength"].get<std::uint64_t>();
    });
    ASSERT_FALSE(downloaded) << c.name;
    EXPECT_EQ(downloaded.error(), "the update package is larger than 256 MiB and was refused")
        << c.name;
    // An announced length is refused before any of the body; a growing one at the ceiling.
    if (c.announced) {
      EXPECT_EQ(taken, 0u) << c.name;
    } else {
      // The compressed body is only about 1.3 MiB, far below the ceiling, so the refusal shows
      // that the unpacked bytes are what is counted.
      EXPECT_LE(taken, kMaxPackageBytes) << c.name;
    }
    EXPECT_EQ(fs::read_bytes(installed_).value(), "old program") << c.name;
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1)
        << c.name;
  }
}

TEST_F(UpdaterTest, TheCeilingCountsEveryByteAndLetsAPackageOfExactlyItsSizeThrough) {
  constexpr std::uint64_t kCeiling = 1 << 20;
  const std::string at_ceiling(kCeiling, 'P');
  // 1,048,577 bytes against a ceiling of 1,048,576: the smallest package that must be refused.
  const std::string over_ceiling(kCeiling + 1, 'P');
  struct Case {
    const char* name;
    std::string package;
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly the ceiling", at_ceiling, at_ceiling, true},
      {"exactly the ceiling, unannounced", at_ceiling, "CHUNKED " + at_ceiling, true},
      {"one byte over, unannounced", over_ceiling, "CHUNKED " + over_ceiling, false},
      {"one byte over, announced", over_ceiling, over_ceiling, false},
  };
  for (const Case& c : cases) {
    // `package` is what gets signed and `body` is what the server is told to send, marker word
    // included. The accepted cases must also pass the signature check, which needs the signature
    // of the bare package.
    serve_release("1.0.5", c.package, key_);
    serve("/pkg", c.body);
    UpdaterPlugin plugin(make_updater({}, {}, kCeiling));
    auto checked = plugin.check(json::object());
    ASSERT_TRUE(checked && checked->is_object()) << c.name;
    auto downloaded = plugin.download({{"rid", (*checked)["rid"]}}, nullptr);
    EXPECT_EQ(downloaded.has_value(), c.accepted) << c.name;
    // The second condition keeps error() from being called on a download that wrongly succeeded;
    // the expectation above has reported that already.
    if (!c.accepted && !downloaded) {
      EXPECT_EQ(downloaded.error(), "the update package is larger than 1 MiB and was refused");
    }
  }
}

TEST_F(UpdaterTest, UnverifiedPackagesAreNeverInstalled) {
  const std::string package = "new program";
  TestKey other = TestKey::make();
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string error_start;
  };
  const Case cases[] = {
      {"tampered", package + "!", key_.signature(package), "the update's signature does not match"},
      {"other key", package, other.signature(package), "the update was signed with another key"},
      {"garbage signature", package, "bm90IGEgc2lnbmF0dXJl", "invalid minisign signature"},
  };
  for (const auto& c : cases) {
    // The signature goes in through `entry`, so the served bytes and the signature can be chosen
    // independently of each other.
    serve_release("1.0.5", c.served, key_,
                  json{{"url", base() + "/pkg"}, {"signature", c.signature}});
    UpdaterPlugin plugin(make_updater());
    auto checked = plugin.check(json::object());
    ASSERT_TRUE(checked) << checked.error();
    auto downloaded = plugin.download({{"rid", (*checked)["rid"]}}, nullptr);
    ASSERT_FALSE(downloaded) << c.name;
    EXPECT_TRUE(downloaded.error().starts_with(c.error_start))
        << c.name << ": " << downloaded.error();

    // Install checks on its own as well.
    Updater updater = make_updater();
    // The first value() unwraps the result of the check, the second the offered update. Either
    // throws if it is missing, which fails the test.
    auto update = updater.check().value().value();
    // Hands over the served bytes directly, without a download before it, so the refusal is
    // install's own.
    auto installed = updater.install(update, c.served);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << c.name;
    EXPECT_EQ(fs::read_bytes(installed_).value(), "old program") << c.name;
  }

  // A wrong public key setting refuses everything.
  Update update;
  // This signature fits the package, so the refusal below can only be due to the key in the
  // settings.
  update.signature = key_.signature(package);
  Updater broken(UpdaterSettings{{base() + "/latest.json"}, "bm90IGEga2V5"},
                 UpdaterConfig{"1.0.4", "linux-x86_64", installed_, InstallKind::executable, {}});
  EXPECT_TRUE(broken.install(update, package).error().starts_with("invalid minisign public key"));
  EXPECT_EQ(fs::read_bytes(installed_).value(), "old program");
}

// Keys and signatures made by the minisign tool itself, as a release is signed.
TEST_F(UpdaterTest, PackagesSignedByTheMinisignToolInstall) {
  auto made = MinisignToolKey::make(dir_ / "keys");
  ASSERT_TRUE(made) << made.error();
  const MinisignToolKey& tool_key = *made;
  // The legacy form signs the content itself, the other one a hash of it. An updater has to accept
  // both from the same key.
  for (bool legacy : {false, true}) {
    const std::string package = legacy ? "program signed the legacy way" : "prehashed program";
    auto signature = tool_key.signature(package, legacy);
    ASSERT_TRUE(signature) << signature.error();
    // The package is published with the tool's signature. key_ plays no part, since the updater
    // below gets the tool's public key.
    serve_release("1.0.5", package, key_,
                  json{{"url", base() + "/pkg"}, {"signature", *signature}});
    Updater updater = make_updater({}, tool_key.setting());
    auto update = updater.check();
    // error() may be called only when the check failed, so the message is chosen by the outer
    // result.
    ASSERT_TRUE(update && update->has_value()) << (update ? "no update" : update.error());
    auto downloaded = updater.download(**update);
    ASSERT_TRUE(downloaded) << "legacy " << legacy << ": " << downloaded.error();
    auto installed = updater.install(**update, *downloaded);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fs::read_bytes(installed_).value(), package);
  }

  // A valid signature does not turn the running version into an update: the version alone decides
  // whether there is an offer.
  auto signature = tool_key.signature("same program", false);
  ASSERT_TRUE(signature);
  serve_release("1.0.4", "same program", key_,
                json{{"url", base() + "/pkg"}, {"signature", *signature}});
  auto none = make_updater({}, tool_key.setting()).check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value()) << "the running version is not an update";
}

TEST_F(UpdaterTest, PackagesTheMinisignToolRefusesAreNeverInstalled) {
  auto made = MinisignToolKey::make(dir_ / "keys");
  auto other_made = MinisignToolKey::make(dir_ / "other-keys");
  // Reports the key that failed: if the first one was made, the error must be in the second.
  ASSERT_TRUE(made && other_made) << (made ? other_made.error() : made.error());
  const MinisignToolKey& tool_key = *made;
  const MinisignToolKey& other_key = *other_made;
  const std::string package = "new program";
  auto good = tool_key.signature(package, false);
  auto other = other_key.signature(package, false);
  ASSERT_TRUE(good && other);

  struct Case {
    std::string name;
    std::string served;
    json entry;
    std::string error_start;
    // Without a signature the check itself fails, so there is no update to download or install and
    // the loop goes on with the next case.
    bool fails_at_check;
  };
  const Case cases[] = {
      {"tampered", package + "!", json{{"url", base() + "/pkg"}, {"signature", *good}},
       "the update's signature does not match", false},
      {"other key", package, json{{"url", base() + "/pkg"}, {"signature", *other}},
       "the update was signed with another key", false},
      {"missing signature", package, json{{"url", base() + "/pkg"}},
       "the update entry for linux-x86_64 has no signature", true},
  };
  for (const Case& c : cases) {
    serve_release("1.0.5", c.served, key_, c.entry);
    Updater updater = make_updater({}, tool_key.setting());
    auto update = updater.check();
    if (c.fails_at_check) {
      ASSERT_FALSE(update) << c.name;
      EXPECT_EQ(update.error(), c.error_start) << c.name;
      continue;
    }
    ASSERT_TRUE(update && update->has_value()) << c.name;
    auto downloaded = updater.download(**update);
    ASSERT_FALSE(downloaded) << c.name;
    EXPECT_TRUE(downloaded.error().starts_with(c.error_start))
        << c.name << ": " << downloaded.error();
    auto installed = updater.install(**update, c.served);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << c.name;
    EXPECT_EQ(fs::read_bytes(installed_).value(), "old program") << c.name;
  }

  // This release is properly signed, so the refusal below comes from the http endpoint alone.
  serve_release("1.0.5", package, key_, json{{"url", base() + "/pkg"}, {"signature", *good}});
  const std::string http_endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/latest.json";
  EXPECT_EQ(make_updater({http_endpoint}, tool_key.setting()).check().error(),
            "the update endpoint must use https: " + http_endpoint);
  EXPECT_EQ(fs::read_bytes(installed_).value(), "old program");
}

TEST_F(UpdaterTest, InstallsExecutableFromTarball) {
  const std::string program = "appimage bytes";
  auto package = make_tar_gz({{"Jorv Studio.AppImage", program, TarEntry::file, 0755}});
  // Plain bytes are installed as they are, as other tests here do; an archive is unpacked and its
  // file becomes the program, whatever its name in the archive.
  ASSERT_TRUE(install_executable(installed_, package));
  EXPECT_EQ(fs::read_bytes(installed_).value(), program);
  // The archive says 0755, but the installed file keeps the bits of the one it replaces.
  EXPECT_EQ(mode_of(installed_), 0750u);

  // An archive that holds just a folder is a failure and leaves the previously installed program
  // in place.
  EXPECT_EQ(
      install_executable(installed_, make_tar_gz({{"only-a-dir", "", TarEntry::dir}})).error(),
      "the update package holds no file");
  EXPECT_EQ(fs::read_bytes(installed_).value(), program);

  // The folder that should hold the program is missing, and install reports that instead of
  // creating it.
  EXPECT_FALSE(install_executable(dir_ / "missing-dir" / "exe", "x"));
}

// A drive mounted inside the installed application: the update is refused before anything
// changes, naming the mount, and every file on the drive stays.
TEST_F(UpdaterTest, ABundleWithADriveMountedInsideIsLeftAsItWas) {
  const auto bundle = dir_ / "Jorv Studio.app";
  ASSERT_TRUE(fs::create_dir_all(bundle / "Contents" / "MacOS"));
  ASSERT_TRUE(fs::write_file(bundle / "Contents" / "MacOS" / "JorvStudio", "old"));
  const auto disk = test_support::mount_tmpfs(bundle / "Contents" / "media", "1m");
  // Mounting needs privileges, so elsewhere the test is skipped and not counted as failed.
  if (!disk) GTEST_SKIP() << "needs root to mount a tmpfs";
  ASSERT_TRUE(fs::write_file(disk->path() / "clip.mov", "the user's"));

  const auto package = make_tar_gz({
      {"Jorv Studio.app/", "", TarEntry::dir, 0755},
      {"Jorv Studio.app/Contents/MacOS/JorvStudio", "new", TarEntry::file, 0755},
  });
  const auto installed = install_bundle(bundle, package);
  ASSERT_FALSE(installed);
  // The error has to name the mount point, so that the user knows which drive is in the way.
  EXPECT_NE(installed.error().find(disk->path().string()), std::string::npos) << installed.error();
  EXPECT_EQ(fs::read_bytes(disk->path() / "clip.mov").value(), "the user's");
  // The old program must still be there too: the mount is found before any part of the bundle is
  // replaced.
  EXPECT_EQ(fs::read_bytes(bundle / "Contents" / "MacOS" / "JorvStudio").value(), "old");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 2)
      << "only the bundle and the test's executable remain";
}

TEST_F(UpdaterTest, InstallsBundleFromTarball) {
  auto bundle = dir_ / "Jorv Studio.app";
  ASSERT_TRUE(fs::create_dir_all(bundle / "Contents" / "MacOS"));
  ASSERT_TRUE(fs::write_file(bundle / "Contents" / "MacOS" / "JorvStudio", "old"));
  // Not part of the package. It has to vanish, which shows that the bundle is replaced as a whole
  // and not merged with the new files.
  ASSERT_TRUE(fs::write_file(bundle / "Contents" / "stale", "gone after the update"));

  auto package = make_tar_gz({
      {"Jorv Studio.app/", "", TarEntry::dir, 0755},
      {"Jorv Studio.app/Contents/MacOS/JorvStudio", "new", TarEntry::file, 0755},
      {"Jorv Studio.app/Contents/Info.plist", "<plist/>", TarEntry::file, 0644},
      {"Jorv Studio.app/Contents/Current", "MacOS", TarEntry::symlink},
  });
  auto installed = install_bundle(bundle, package);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(fs::read_bytes(bundle / "Contents" / "MacOS" / "JorvStudio").value(), "new");
  EXPECT_EQ(mode_of(bundle / "Contents" / "MacOS" / "JorvStudio"), 0755u);
  EXPECT_FALSE(stdfs::exists(bundle / "Contents" / "stale"));
  // is_symlink looks at the link itself, so this would fail if the link had been unpacked as a
  // copy of its target.
  EXPECT_TRUE(stdfs::is_symlink(bundle / "Contents" / "Current"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 2)
      << "only the bundle and the test's executable remain";

  struct Bad {
    std::vector<TarEntry> entries;
    std::string error;
  };
  // A path that climbs out with "..", an absolute path, no .app at all, and two of them, where it
  // would be unclear which one to install.
  const Bad bad[] = {
      {{{"../escape.app/x", "evil"}}, "the update package holds a path outside its folder"},
      {{{"/abs.app/x", "evil"}}, "the update package holds a path outside its folder"},
      {{{"readme.txt", "no bundle"}}, "the update package holds no .app folder"},
      {{{"a.app/x", "1"}, {"b.app/x", "2"}}, "the update package holds more than one .app"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(install_bundle(bundle, make_tar_gz(b.entries)).error(), b.error);
    // The earlier install in this test left "new", so each refused package must leave exactly that
    // in place.
    EXPECT_EQ(fs::read_bytes(bundle / "Contents" / "MacOS" / "JorvStudio").value(), "new");
  }
  // Unpacked in dir_, "../escape.app" would land in its parent folder, so that is where a stray
  // folder would show.
  EXPECT_FALSE(stdfs::exists(dir_.parent_path() / "escape.app"));
  EXPECT_EQ(install_bundle(bundle, "plain bytes").error(),
            "the update package is not a .tar.gz archive");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 2)
      << "failed installs leave no staging folder";
}

TEST(Restart, ExecsTheGivenProgramWithItsArguments) {
  auto dir = make_temp_dir();
  auto out = dir / "out";
  // A successful restart replaces the whole process, so it has to happen in a child or the test
  // run itself would be gone. The exit code 99 is reached only when restart_program returns, which
  // means that it failed.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)restart_program("/bin/sh",
                          {"sh", "-c", "printf '%s' \"$1\" > \"$0\"", out.string(), "--autostart"});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fs::read_bytes(out).value(), "--autostart");
  stdfs::remove_all(dir);

  // When the program cannot be started, the call returns with an error and the process goes on, so
  // this one can run in the test itself.
  EXPECT_EQ(restart_program("/nonexistent/program", {"x"}).error(),
            "the program could not be restarted: No such file or directory (os error 2)");
  EXPECT_EQ(current_executable(), stdfs::canonical("/proc/self/exe"));
  ASSERT_FALSE(current_arguments().empty());
  EXPECT_TRUE(current_arguments()[0].ends_with("test_shell_updater_updater_test"));
}

// The restarted program binds the bridge's port and takes the instance's locks again: nothing of
// the old one, a library's descriptor left without close-on-exec included, passes to it.
TEST(Restart, TheNewProgramGetsStandardInputOutputAndErrorOnly) {
  auto dir = make_temp_dir();
  const auto command = test_support::sleeper_command((dir / "pid").string());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // pipe() sets no close-on-exec flag, so both ends would stay open across an exec unless
    // restart_program sees to them.
    int left_open[2];
    if (::pipe(left_open) != 0) ::_exit(98);
    (void)restart_program(command[0], command);
    ::_exit(99);
  }
  // exec keeps the process id, so the child's pid is also that of the restarted program, and its
  // open descriptors can be looked up by it.
  const auto descriptors = test_support::sleeper_descriptors(pid, std::chrono::seconds(30));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  stdfs::remove_all(dir);
  // Descriptor numbers as text; either end of the pipe would show up as a further entry.
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(UpdaterSettingsReader, ReadsTheBuildTimeEntry) {
  // The entry has more keys than the three compared below, and it still has to be read without an
  // error.
  auto settings = read_updater_settings(json::parse(
      R"({"endpoints":["https://u.example/latest.json"],"pubkey":"abc",
          "windows":{"installMode":"passive"},"dangerousInsecureTransportProtocol":true})"));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{"https://u.example/latest.json"});
  EXPECT_EQ(settings->pubkey, "abc");
  EXPECT_EQ(settings->windows_install_mode, "passive");
  // An endpoint that is not a string is refused, and so, in the next line, is an entry with no
  // endpoints and no pubkey.
  EXPECT_FALSE(read_updater_settings(json::parse(R"({"endpoints":[1],"pubkey":"abc"})")));
  EXPECT_FALSE(read_updater_settings(json::parse(R"({"endpoints":[]})")));
  EXPECT_EQ(default_target(), "linux-x86_64");
  EXPECT_EQ(build_ca_file(), "") << "a normal build trusts the system's authorities only";
}

}  // namespace
}  // namespace jorv::shell::updater
