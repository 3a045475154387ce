/*
 * Checks the demonstration files from the reader's side. One test writes the scenario to a scratch
 * folder and compares each served file with freshly made bytes. It then builds the two packaged
 * kinds again at another version, unpacks them and looks for that version inside.
 */
#include "fakes/vendor/demo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/archive/zip.h"
#include "tools/locations.h"

namespace jorv::fakes {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sample files must unpack with the program's own reader and carry the version where the
// installer reads it back; the scenario must name every file it serves.
TEST(Demo, InstallationFilesUnpackAndCarryTheirVersion) {
  auto dir = stdfs::path(testing::TempDir()) / "demo-test";
  // The folder name is fixed, so leftovers of a run that stopped at a failed ASSERT are cleared
  // here.
  stdfs::remove_all(dir);
  auto scenario = nlohmann::json::parse(slurp(write_demo_scenario(dir / "vendor", 17999)));
  EXPECT_EQ(scenario["port"], 17999);
  EXPECT_EQ(scenario["auth"]["code"], "123456");

  for (const auto& tool : demo_tools()) {
    SCOPED_TRACE(tool.name);
    auto file = dir / "vendor" / tool.file_name;
    ASSERT_TRUE(stdfs::exists(file));
    EXPECT_EQ(slurp(file), demo_installation_file(tool, tool.version));
    if (tool.file_name.ends_with(".aex")) continue;
    auto out = dir / ("out-" + tool.prefix);
    stdfs::create_directories(out);
    auto zip = dir / ("v2-" + tool.file_name);
    // No catalog row has version 2.0.1, so finding it proves that the argument was used and not
    // tool.version. The unnamed stream closes at the end of this statement, before unpack_zip
    // opens the file.
    std::ofstream(zip, std::ios::binary) << demo_installation_file(tool, "2.0.1");
    auto unpacked = archive::unpack_zip(zip, out);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
    if (tool.file_name.ends_with(".zxp")) {
      auto manifest = slurp(out / "CSXS" / "manifest.xml");
      EXPECT_EQ(tools::parse_manifest_bundle_version(manifest), "2.0.1");
      EXPECT_TRUE(manifest.contains(tools::expected_bundle_id(tool.name)));
    } else {
      EXPECT_TRUE(slurp(out / (tool.name + ".plugin") / "Contents" / "Info.plist")
                      .contains("<key>CFBundleShortVersionString</key>\n\t<string>2.0.1</string>"));
    }
  }
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace jorv::fakes
