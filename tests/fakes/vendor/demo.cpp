/*
 * Builds a three-tool sample catalog and its installation files, and writes them to disk as a
 * scenario for the fake server. write_demo_scenario drives the rest: for each row of demo_tools it
 * lets demo_installation_file make the bytes, with make_zip for the two packaged kinds, and adds
 * the routes that serve them. The ZIP bytes are put together by hand and do not depend on the
 * clock, so equal input gives equal files.
 */
#include "fakes/vendor/demo.h"

#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace jorv::fakes {
namespace {

// Low byte first, the order ZIP uses: 0x5a21 goes out as 21 5a. put32 sends its low half through
// here first, so 0x04034b50 becomes 50 4b 03 04, the "PK" mark of a local header.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// "Font Collector" becomes "co.jorvstudio.font-collector". The rule must agree with
// tools::expected_bundle_id, whose result the test looks for in the manifest.
std::string bundle_id(const std::string& name) {
  std::string id = "co.jorvstudio.";
  for (char c : name) {
    id += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  // A failed open leaves the stream in a failed state as well, so this one check after the write
  // also reports a path that could not be opened.
  if (!out) throw std::runtime_error("fake vendor: cannot write " + path.string());
}

}  // namespace

std::vector<DemoTool> demo_tools() {
  // The ending of the last field picks the branch in demo_installation_file, so a new row needs an
  // ending that matches its kind.
  return {
      {"ZOMEL", "Font Collector", "Collects a project's fonts into one folder.", "type", "1.0.0",
       "font-collector.zxp"},
      {"QUVAD", "Layer Tools", "Aligns and distributes layers.", "layers", "2.1.0",
       "layer-tools.zip"},
      {"GLOWL", "Glow Lite", "A soft glow effect.", "sparkles", "0.9.0", "glow-lite.aex"},
  };
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::string directory;
  for (const auto& [name, data] : entries) {
    auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is appended, because the central directory must point at the
    // header's first byte. A first entry "CSXS/" without data takes 30 header bytes and 5 name
    // bytes, so the second entry starts at 35.
    auto offset = static_cast<std::uint32_t>(out.size());
    auto size = static_cast<std::uint32_t>(data.size());
    auto name_size = static_cast<std::uint16_t>(name.size());
    // Local header: version 2.0, no flags, stored, a fixed time and date.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0x5a21);
    put32(out, crc);
    // Stored data is not compressed, so the packed and the unpacked size are the same number.
    put32(out, size);
    put32(out, size);
    put16(out, name_size);
    put16(out, 0);
    out += name;
    out += data;
    // Central directory entry, Unix-made so that the mode bits are read.
    put32(directory, 0x02014b50);
    put16(directory, 0x031e);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0x5a21);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, name_size);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    bool folder = name.ends_with('/');
    // The Unix mode sits in the upper 16 bits and the DOS folder flag in the low byte: a folder
    // gives 0x41ed0010, a file 0x81a40000. The constants are unsigned because the file mode
    // shifted by 16 does not fit a signed 32-bit int.
    put32(directory, (folder ? 040755u : 0100644u) << 16 | (folder ? 0x10u : 0u));
    put32(directory, offset);
    directory += name;
  }
  // Must be read before the directory is appended, while the size of `out` is still the place
  // where the directory will begin.
  auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count goes in twice, for this disk and for the whole archive, which are the same in a
  // single-file ZIP. The 16-bit field limits callers to 65,535 entries.
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

std::string demo_installation_file(const DemoTool& tool, const std::string& version) {
  if (tool.file_name.ends_with(".zxp")) {
    std::string manifest =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ExtensionManifest Version=\"7.0\" "
        "ExtensionBundleId=\"" +
        bundle_id(tool.name) + "\" ExtensionBundleVersion=\"" + version +
        "\">\n</ExtensionManifest>\n";
    return make_zip({{"CSXS/", ""},
                     {"CSXS/manifest.xml", manifest},
                     {"index.html", "<!doctype html><title>" + tool.name + "</title>\n"}});
  }
  if (tool.file_name.ends_with(".zip")) {
    std::string bundle = tool.name + ".plugin/";
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
        version + "</string>\n</dict>\n</plist>\n";
    return make_zip({{bundle, ""},
                     {bundle + "Contents/", ""},
                     {bundle + "Contents/Info.plist", plist},
                     {bundle + "Contents/MacOS/", ""},
                     {bundle + "Contents/MacOS/" + tool.name, "sample plug-in code\n"}});
  }
  // Any other ending gets plain text with the version in it, such as "sample plug-in Glow Lite
  // 0.9.0".
  return "sample plug-in " + tool.name + " " + version + "\n";
}

std::filesystem::path write_demo_scenario(const std::filesystem::path& dir, std::uint16_t port) {
  std::filesystem::create_directories(dir);
  auto catalog = nlohmann::json::array();
  auto routes = nlohmann::json::array();
  const nlohmann::json json_type = {{"Content-Type", "application/json"}};
  int index = 0;
  for (const auto& tool : demo_tools()) {
    catalog.push_back({{"purchased", true},
                       {"id", "tool-" + std::to_string(++index)},
                       {"name", tool.name},
                       {"description", tool.description},
                       {"icon", tool.icon},
                       {"price", 0},
                       {"version", tool.version},
                       {"latestReleaseDate", "2026-11-02T10:00:00.000Z"},
                       {"prefix", tool.prefix}});
    // The extra braces around the release make "data" an array with one object, and those around
    // the note make "notes" an array with one string. Dropping a pair changes the JSON shape.
    routes.push_back({{"target", "/api/v1/tools/releases?prefix=" + tool.prefix},
                      {"headers", json_type},
                      {"json",
                       {{"data",
                         {{{"version", tool.version},
                           {"notes", {"Sample release of the demonstration catalog"}},
                           {"latest", true},
                           {"releasedAt", "2026-11-02T10:00:00.000Z"}}}}}}});
    write_file(dir / tool.file_name, demo_installation_file(tool, tool.version));
    routes.push_back(
        {{"target", "/api/v1/tools/installation-file?prefix=" + tool.prefix + "&os=macos"},
         {"headers",
          {{"Content-Type", "application/octet-stream"},
           {"Content-Disposition", "attachment; filename=\"" + tool.file_name + "\""}}},
         {"bodyFile", tool.file_name}});
  }
  // Added after the loop, since the route takes a copy of the catalog and needs all the tools in
  // it.
  routes.push_back(
      {{"target", "/api/v1/tools"}, {"headers", json_type}, {"json", {{"data", catalog}}}});
  routes.push_back({{"target", "/"}, {"body", "ok"}});
  routes.push_back({{"method", "POST"},
                    {"target", "/api/v1/loyalty"},
                    {"headers", json_type},
                    {"json", {{"data", {{"success", true}}}}}});
  nlohmann::json scenario = {{"port", port}, {"auth", {{"code", "123456"}}}, {"routes", routes}};
  auto file = dir / "scenario.json";
  write_file(file, scenario.dump(2) + "\n");
  return file;
}

}  // namespace jorv::fakes
