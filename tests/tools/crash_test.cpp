// Installations and uninstallations killed at chosen moments: afterwards the tool is whole or
// absent where After Effects looks, and the next start or installation leaves nothing behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash_env.h"
#include "support/archive/zip_builder.h"
#include "tools/locations.h"

namespace jorv::tools {
namespace {

namespace stdfs = std::filesystem;
using fakes::Reply;
using ::jorv::testing::ZipBuilder;
using testing::slurp;
using testing::spit;
using testing::strace_usable;
using testing::tree;

std::string manifest(const std::string& version) {
  return "<ExtensionManifest ExtensionBundleId=\"co.jorvstudio.sample-tool\" "
         "ExtensionBundleVersion=\"" +
         version + "\">\n";
}

TEST(CrashChild, Run) { testing::run_crash_child(); }

class Crash : public testing::CrashEnv {
 protected:
  void SetUp() override {
    CrashEnv::SetUp();
    write_cache({{"Sample Tool", "ZOMEL"}, {"Solo", "SOLO"}});
    write_identity("tok");
  }
};

TEST_F(Crash, UninstallKilledLeavesTheToolWholeOrAbsent) {
  if (!strace_usable()) GTEST_SKIP() << "strace is missing or may not trace here";
  const auto tool = cep_dir("Sample Tool");
  // A few thousand files in nested folders; the manifest is among the first ones removed.
  auto make_tool = [&] {
    spit(tool / "CSXS" / "manifest.xml", manifest("2.3.0"));
    for (int d = 0; d < 40; ++d) {
      const auto dir = tool / ("dir" + std::to_string(d));
      stdfs::create_directories(dir / "sub");
      for (int f = 0; f < 50; ++f) spit(dir / ("f" + std::to_string(f)), "x");
      spit(dir / "sub" / "g", "y");
    }
  };
  make_tool();
  const auto whole = tree(tool);
  for (const Kill& kill :
       {Kill{"unlinkat", 1}, Kill{"unlinkat", 700}, Kill{"unlinkat", 1500}, Kill{"renameat2", 1}}) {
    SCOPED_TRACE(kill.call + " " + std::to_string(kill.when));
    ASSERT_TRUE(run_killed("uninstall", kill.call, kill.when));
    if (stdfs::exists(tool)) {
      EXPECT_EQ(tree(tool), whole);
      EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), "2.3.0");
    } else {
      EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), std::nullopt);
    }
    expect_start_clears_everything();
    if (!stdfs::exists(tool)) make_tool();
  }
  // An uninstallation that runs to its end after all these.
  ASSERT_TRUE(uninstall_tool(app_, "ZOMEL"));
  EXPECT_TRUE(stdfs::is_empty(tool.parent_path()));
}

TEST_F(Crash, UpdateKilledLeavesOneWholeVersionAndTheNextStartNoLeftover) {
  if (!strace_usable()) GTEST_SKIP() << "strace is missing or may not trace here";
  auto zxp = [&](const std::string& version) {
    ZipBuilder zip;
    zip.add("CSXS/manifest.xml", manifest(version));
    for (int f = 0; f < 20; ++f) zip.add("files/f" + std::to_string(f), version);
    zip.write(root_ / "scratch.zip");
    return slurp(root_ / "scratch.zip");
  };
  vendor_.route(
      "GET", "/api/v1/tools/installation-file",
      {.headers = {{"Content-Disposition", "filename=Sample.zxp"}}, .body = zxp("2.0.0")});
  ASSERT_TRUE(install_from_server(app_, "ZOMEL", vendor_.base_url()));
  const auto old_tree = tree(cep_dir("Sample Tool"));
  vendor_.route(
      "GET", "/api/v1/tools/installation-file",
      {.headers = {{"Content-Disposition", "filename=Sample.zxp"}}, .body = zxp("3.0.0")});

  // After the work folder is locked; in the unpack; at the swap; while the old copy goes.
  for (const Kill& kill :
       {Kill{"flock", 1}, Kill{"mkdirat", 2}, Kill{"renameat2", 1}, Kill{"unlinkat", 5}}) {
    SCOPED_TRACE(kill.call + " " + std::to_string(kill.when));
    ASSERT_TRUE(run_killed("ZOMEL", kill.call, kill.when));
    const auto version = check_tool_installed(app_, "ZOMEL");
    ASSERT_TRUE(version == "2.0.0" || version == "3.0.0");
    if (version == "2.0.0") {
      EXPECT_EQ(tree(cep_dir("Sample Tool")), old_tree);
    } else {
      EXPECT_EQ(slurp(cep_dir("Sample Tool") / "files" / "f19"), "3.0.0");
    }
    expect_start_clears_everything();
    // Back to the old version for the next round.
    vendor_.route(
        "GET", "/api/v1/tools/installation-file",
        {.headers = {{"Content-Disposition", "filename=Sample.zxp"}}, .body = zxp("2.0.0")});
    ASSERT_TRUE(install_from_server(app_, "ZOMEL", vendor_.base_url()));
    vendor_.route(
        "GET", "/api/v1/tools/installation-file",
        {.headers = {{"Content-Disposition", "filename=Sample.zxp"}}, .body = zxp("3.0.0")});
  }
}

TEST_F(Crash, PluginFileCopyKilledLeavesTheOldFileAndTheNextInstallationNoTemporary) {
  if (!strace_usable()) GTEST_SKIP() << "strace is missing or may not trace here";
  spit(plugin_dir() / "Solo.aex", "solo-old");
  const std::string large(4u << 20, 'n');
  vendor_.route("GET", "/api/v1/tools/installation-file",
                {.headers = {{"Content-Disposition", "filename=Solo.aex"}}, .body = large});
  // Named only once its bytes and permission bits are in: killed before its rename into place.
  ASSERT_TRUE(run_killed("SOLO", "renameat", 1));
  EXPECT_EQ(slurp(plugin_dir() / "Solo.aex"), "solo-old");
  ASSERT_EQ(hidden(plugin_dir()).size(), 1u);
  EXPECT_FALSE(stdfs::is_empty(tmp_));

  ASSERT_TRUE(install_from_server(app_, "SOLO", vendor_.base_url()));
  EXPECT_EQ(slurp(plugin_dir() / "Solo.aex"), large);
  EXPECT_EQ(hidden(plugin_dir()), std::vector<std::string>{});
  EXPECT_TRUE(stdfs::is_empty(tmp_));
}

// A plain SIGKILL while the body arrives: the work folder with its partial download stays until
// the next start.
TEST_F(Crash, InstallationKilledMidDownloadLeavesNothingAfterTheNextStart) {
  Reply held = {.headers = {{"Content-Disposition", "filename=Sample.zxp"}},
                .body = std::string(1u << 20, 'z')};
  pid_t child = -1;
  held.before_last_byte = [&] { ::kill(child, SIGKILL); };
  vendor_.route("GET", "/api/v1/tools/installation-file", held);
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    (void)install_from_server(app_, "ZOMEL", vendor_.base_url());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_FALSE(stdfs::is_empty(tmp_));
  expect_start_clears_everything();
}

}  // namespace
}  // namespace jorv::tools
