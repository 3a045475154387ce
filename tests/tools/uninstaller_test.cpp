/*
 * Checks that uninstalling a tool by its prefix removes one installed form per call and leaves
 * everything else in place. The tests lay out files under a throw-away home, run the command
 * through the fixture, then look at its answer and at the disk. The prefix becomes a name through
 * the catalog cache and the paths follow from that name, so a command finds nothing until the
 * cache is written. What one call leaves on disk is the input of the next, so the order of calls
 * within a test matters.
 */
#include "tools/uninstaller.h"

#include <gtest/gtest.h>

#include "tool_env.h"
#include "tools/catalog.h"
#include "tools/commands.h"
#include "tools/records.h"

namespace jorv::tools {
namespace {

using testing::slurp;
using testing::spit;

// Follows the full stop in the text returned to the caller; the line on standard error carries the
// bare message without it.
const std::string kSupport = " If this keeps happening, please contact support.";

class Uninstaller : public testing::ToolEnv {
 protected:
  void SetUp() override {
    ToolEnv::SetUp();
    write_cache({{"Sample Tool", "ZOMEL"}});
  }
  // The command as the dispatcher runs it: the rejection text and the standard-error output.
  std::pair<std::string, std::string> command(const std::string& prefix) {
    ::testing::internal::CaptureStderr();
    // The capture must be open before this call and collected after it, because gtest allows one
    // stderr capture at a time and tests call this helper repeatedly.
    auto done = uninstall_tool_command(app_, UninstallToolRequest{prefix});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // An empty first half means success, which is what the tests comparing `.first` with "" rely
    // on.
    return {done ? "" : done.error(), err};
  }
};

TEST_F(Uninstaller, CepFolderGoesWholeAndTheBundleIsNotLookedAt) {
  spit(cep_dir("Sample Tool") / "CSXS" / "manifest.xml", "m");
  spit(plugin_dir() / "Sample Tool.plugin" / "Contents" / "Info.plist", "p");
  EXPECT_EQ(command("ZOMEL"), std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(std::filesystem::exists(cep_dir("Sample Tool")));
  EXPECT_TRUE(std::filesystem::exists(plugin_dir() / "Sample Tool.plugin"));
  // The second call finds the bundle; the third finds nothing.
  EXPECT_EQ(command("ZOMEL").first, "");
  // Removing the last bundle leaves its parent folder standing.
  EXPECT_TRUE(std::filesystem::is_directory(plugin_dir()));
  EXPECT_EQ(
      command("ZOMEL"),
      std::make_pair("No installation found for: ZOMEL." + kSupport,
                     std::string("uninstall_tool failed: No installation found for: ZOMEL\n")));
}

TEST_F(Uninstaller, LinksAreRemovedAndTheirTargetsStay) {
  const auto target = root_ / "real";
  spit(target / "keep.txt", "keep");
  std::filesystem::create_directories(cep_dir("Sample Tool").parent_path());
  std::filesystem::create_symlink(target, cep_dir("Sample Tool"));
  EXPECT_EQ(command("ZOMEL").first, "");
  // symlink_status looks at the link itself; a plain exists would follow it and also answer false
  // for a link left behind with its target gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(cep_dir("Sample Tool"))));
  EXPECT_EQ(slurp(target / "keep.txt"), "keep");

  spit(root_ / "inner" / "x", "x");
  spit(cep_dir("Sample Tool") / "a.txt", "a");
  // Here the link lies inside a real folder, so the recursive removal has to unlink it without
  // descending into what it points to.
  std::filesystem::create_symlink(root_ / "inner", cep_dir("Sample Tool") / "inner");
  EXPECT_EQ(command("ZOMEL").first, "");
  EXPECT_EQ(slurp(root_ / "inner" / "x"), "x");
}

TEST_F(Uninstaller, SinglePluginFileGoesOnlyWhenNothingElseIsInstalled) {
  spit(plugin_dir() / "Sample Tool.aex", "aex");
  spit(plugin_dir() / "Sample Tool.plugin" / "Contents" / "Info.plist", "p");
  // With both forms present the bundle goes first; the .aex needs the second call.
  EXPECT_EQ(command("ZOMEL").first, "");
  EXPECT_FALSE(std::filesystem::exists(plugin_dir() / "Sample Tool.plugin"));
  EXPECT_EQ(slurp(plugin_dir() / "Sample Tool.aex"), "aex");
  EXPECT_EQ(command("ZOMEL").first, "");
  EXPECT_FALSE(std::filesystem::exists(plugin_dir() / "Sample Tool.aex"));

  // A link in its place goes itself; what it points to stays.
  spit(root_ / "elsewhere.aex", "keep");
  std::filesystem::create_symlink(root_ / "elsewhere.aex", plugin_dir() / "Sample Tool.aex");
  EXPECT_EQ(command("ZOMEL").first, "");
  EXPECT_FALSE(std::filesystem::is_symlink(plugin_dir() / "Sample Tool.aex"));
  EXPECT_EQ(slurp(root_ / "elsewhere.aex"), "keep");
  EXPECT_EQ(command("ZOMEL").first, "No installation found for: ZOMEL." + kSupport);
}

// A name of the catalog cannot name another tool's working copies: hidden names are refused as
// damaged entries, so no such tool is ever placed, reported or removed.
TEST_F(Uninstaller, HiddenCatalogNamesAreRefused) {
  const std::string hidden = ".jorv-old-0123456789abcdef-Other";
  write_cache({{"Other", "OTHER"}, {hidden, "HIDE"}, {".hidden", "DOT"}});
  // The folder really exists, so the refusal below comes from the catalog name and not from a
  // missing installation.
  spit(cep_dir(".hidden") / "CSXS" / "manifest.xml", "m");
  EXPECT_EQ(command("HIDE").first, "Unknown extension prefix: HIDE." + kSupport);
  EXPECT_EQ(command("DOT").first, "Unknown extension prefix: DOT." + kSupport);
  EXPECT_TRUE(std::filesystem::exists(cep_dir(".hidden") / "CSXS" / "manifest.xml"));
  EXPECT_EQ(get_tool_name_by_prefix(app_, "HIDE"), std::nullopt);
  // A refused entry drops out alone; its neighbours in the same cache still resolve.
  EXPECT_EQ(get_tool_name_by_prefix(app_, "OTHER"), "Other");
}

TEST_F(Uninstaller, PlainFilesAndFailures) {
  spit(plugin_dir() / "Sample Tool.plugin", "file");
  EXPECT_EQ(command("ZOMEL").first, "");
  EXPECT_FALSE(std::filesystem::exists(plugin_dir() / "Sample Tool.plugin"));

  // A plain file is accepted in the bundle's place but not in the CEP folder's, where the removal
  // expects a directory and reports ENOTDIR, 20 on Linux.
  spit(cep_dir("Sample Tool"), "file");
  EXPECT_EQ(command("ZOMEL"),
            std::make_pair("Not a directory (os error 20)." + kSupport,
                           std::string("uninstall_tool failed: Not a directory (os error 20)\n")));

  EXPECT_EQ(
      command("QUVAD"),
      std::make_pair("Unknown extension prefix: QUVAD." + kSupport,
                     std::string("uninstall_tool failed: Unknown extension prefix: QUVAD\n")));
  std::filesystem::remove(cache_path());
  EXPECT_EQ(command("ZOMEL").first, "Unknown extension prefix: ZOMEL." + kSupport);
  // Called directly, the helper returns the bare system text; the support sentence is absent at
  // this level.
  EXPECT_EQ(remove_aex(root_ / "missing").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace jorv::tools
