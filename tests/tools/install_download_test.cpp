#include "tools/installer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/vendor/fake_vendor.h"
#include "tool_env.h"

namespace jorv::tools {
namespace {

using namespace std::chrono_literals;

class InstallDownload : public testing::ToolEnv {
 protected:
  void SetUp() override {
    ToolEnv::SetUp();
    write_cache({{"Sample Tool", "ZOMEL"}});
    write_identity("tok");
  }
  fakes::FakeVendor vendor_;
};

// A server that keeps a trickle going just above a byte or two a second would hold the
// installation open for ever; below 1 KiB a second over the window, the download gives up.
TEST_F(InstallDownload, ATrickleBelowOneKibASecondGivesUp) {
  vendor_.route("GET", "/api/v1/tools/installation-file",
                {.headers = {{"Content-Disposition", "filename=Sample.zxp"}},
                 .body = std::string(4096, 'P'),
                 .action = fakes::Action::kEndless,
                 .piece_bytes = 50,
                 .piece_pause = 100ms});
  const auto start = std::chrono::steady_clock::now();
  auto done = install_from_server(app_, "ZOMEL", vendor_.base_url(),
                                  {.connect_timeout = 1s, .stall_time = 2s});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("request or response body error for url (" +
                                       vendor_.base_url() +
                                       "/api/v1/tools/installation-file?prefix=ZOMEL&os=macos)"
                                       ": Operation too slow"))
      << done.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(std::filesystem::exists(cep_dir("Sample Tool")));
}

// Bodies that would never end, or end only after filling the disk: each is cut off with a text that
// says why, and nothing stays behind.
TEST_F(InstallDownload, EndlessOverlongAndTooLargeBodiesEnd) {
  const InstallSettings quick{.connect_timeout = 1s,
                              .stall_time = 5s,
                              .min_average_bytes_per_second = 16 * 1024,
                              .average_grace = 1s,
                              .max_unsized_bytes = 1 << 20};
  const fakes::Reply named = {.headers = {{"Content-Disposition", "filename=Sample.zxp"}}};
  // A chunked body repeated for ever is well-formed chunk after chunk, past its stated length.
  std::string chunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
  struct Case {
    std::string what;
    fakes::Reply reply;
    std::string message;
  };
  auto with = [&](fakes::Reply r, auto change) {
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"a trickle above the stall floor",
       with(named,
            [](fakes::Reply& r) {
              r.action = fakes::Action::kEndless;
              r.body = std::string(4096, 'P');
              r.piece_bytes = 256;
              r.piece_pause = 100ms;
            }),
       "The download is too slow: less than 16 KiB a second arrived on average"},
      {"an endless fast body without a length",
       with(named,
            [](fakes::Reply& r) {
              r.action = fakes::Action::kEndless;
              r.body = std::string(4096, 'E');
            }),
       "The download is larger than 1 MiB (1048576 bytes), the most accepted without a stated "
       "length"},
      {"a body running past its stated length",
       with(named,
            [&](fakes::Reply& r) {
              r.action = fakes::Action::kEndless;
              r.headers.push_back({"Content-Length", "10"});
              r.headers.push_back({"Transfer-Encoding", "chunked"});
              r.body = chunk;
            }),
       "the body is longer than the 10 bytes its head announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vendor_.route("GET", "/api/v1/tools/installation-file", c.reply);
    auto done = install_from_server(app_, "ZOMEL", vendor_.base_url(), quick);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().ends_with(c.message)) << done.error();
    EXPECT_FALSE(std::filesystem::exists(cep_dir("Sample Tool")));
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  }

  // A stated length beyond the free space is refused before the body is waited for.
  vendor_.route("GET", "/api/v1/tools/installation-file", with(named, [](fakes::Reply& r) {
                  r.headers.push_back({"Content-Length", "999999999999999999"});
                  r.action = fakes::Action::kEndless;
                  r.body = "x";
                  r.piece_bytes = 1;
                  r.piece_pause = 10s;
                }));
  auto done = install_from_server(app_, "ZOMEL", vendor_.base_url(), quick);
  ASSERT_FALSE(done);
  EXPECT_TRUE(
      done.error().starts_with("Not enough free space for the download: it needs "
                               "999999999999999999 bytes and the temporary folder has "))
      << done.error();
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

}  // namespace
}  // namespace jorv::tools
