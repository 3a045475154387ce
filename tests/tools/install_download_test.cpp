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

}  // namespace
}  // namespace jorv::tools
