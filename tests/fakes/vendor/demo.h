#pragma once
// The sample catalog of the demonstration mode and the whole-program test: three tools with
// installation files made on the spot, one of each kind the installer knows.
//
//   ZOMEL "Font Collector"  a CEP extension package (.zxp: a ZIP with CSXS/manifest.xml)
//   QUVAD "Layer Tools"     a ZIP holding a plug-in bundle (Layer Tools.plugin/Contents/Info.plist)
//   GLOWL "Glow Lite"       a single plug-in file (.aex)

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace jorv::fakes {

struct DemoTool {
  std::string prefix;
  std::string name;
  std::string description;
  std::string icon;
  std::string version;
  std::string file_name;  // as the server names the installation file
};

std::vector<DemoTool> demo_tools();

// A ZIP archive of stored entries, name to contents; names ending in "/" are folders.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// The installation file of a tool at a version (the version is written inside, where the
// installer reads the installed version back).
std::string demo_installation_file(const DemoTool& tool, const std::string& version);

// Writes `dir`/scenario.json and the installation files beside it: the catalog, each tool's
// releases, its installation file, the health check, the loyalty claim and the authentication
// service (code "123456"), on 127.0.0.1:`port`. Returns the scenario file.
std::filesystem::path write_demo_scenario(const std::filesystem::path& dir, std::uint16_t port);

}  // namespace jorv::fakes
