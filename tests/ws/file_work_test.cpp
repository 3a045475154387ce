// The collection panel's file work, asked for through a real WebSocket client.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "common/tmpfs.h"
#include "support/fs/fs.h"
#include "ws/bridge_fixture.h"

namespace jorv::ws {
namespace {

class FileWorkTest : public BridgeTest {
 protected:
  static Json request(const char* type, Json data) {
    return {{"type", type}, {"prefix", "ZOMEL"}, {"data", std::move(data)}};
  }

  // One request on a connection of its own, and its reply.
  Json ask(const Json& message) {
    auto ws = connect();
    return Json::parse(round_trip(*ws, message.dump()));
  }

  void write(const stdfs::path& path, const std::string& bytes) const {
    stdfs::create_directories(path.parent_path());
    ASSERT_TRUE(fs::write_file(path, bytes));
  }

  static std::string random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }

  // Every file below `folder` by its relative path, with its bytes; folders with an empty text.
  static std::map<std::string, std::string> tree(const stdfs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
      const auto rel = stdfs::relative(entry.path(), folder).string();
      files[rel] = entry.is_regular_file() ? slurp(entry.path().string()) : "";
    }
    return files;
  }

  // A collected project's footage folder, whose files are the sources of the next collection.
  stdfs::path collected_footage() {
    const auto footage = root_ / "out" / "Footage";
    write(footage / "a.mov", random_bytes(1024 * 1024 + 3, 1));
    for (int frame = 1; frame <= 3; ++frame) {
      write(footage / "seq" / ("shot00" + std::to_string(frame) + ".png"),
            random_bytes(4096, 10 + frame));
    }
    write(footage / "sub" / "b.wav", random_bytes(70000, 2));
    return footage;
  }
};

TEST_F(FileWorkTest, CollectingAgainIntoTheFootageFolderKeepsEverySource) {
  const auto footage = collected_footage();
  const auto before = tree(footage);
  const std::string f = footage.string();

  const Json reply = ask(request(
      "copyAssets",
      {{"destFolderPath", (root_ / "out").string()},
       {"footageFolderPath", f},
       {"assets",
        {{{"externalPath", f + "/a.mov"}},
         {{"externalPath", f + "/seq/shot001.png"}, {"internalPath", "seq"}, {"isSequence", true}},
         {{"externalPath", f + "/sub/b.wav"}, {"internalPath", "sub"}}}}}));

  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["copiedPaths"], Json({f + "/a.mov", f + "/seq/shot001.png", f + "/sub/b.wav"}));
  auto extra = reply["extraCopiedPaths"].get<std::vector<std::string>>();
  std::sort(extra.begin(), extra.end());
  EXPECT_EQ(extra, (std::vector<std::string>{f + "/seq/shot002.png", f + "/seq/shot003.png"}));
  EXPECT_TRUE(tree(footage) == before) << "the collected footage differs from its sources";
  // Nothing of the work is left beside the footage folder.
  EXPECT_EQ(tree(root_ / "out").size(), before.size() + 1);
}

TEST_F(FileWorkTest, AFailingReCollectionLeavesTheOldFootageAsItWas) {
  const auto footage = collected_footage();
  const auto before = tree(footage);
  const std::string f = footage.string();

  const Json reply = ask(request(
      "copyAssets",
      {{"destFolderPath", (root_ / "out").string()},
       {"footageFolderPath", f},
       {"assets",
        {{{"externalPath", f + "/a.mov"}},
         {{"externalPath", f + "/seq/shot001.png"}, {"internalPath", "seq"}, {"isSequence", true}},
         {{"externalPath", f + "/missing.mov"}}}}}));

  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["copiedPaths"], Json::array());
  EXPECT_EQ(reply["extraCopiedPaths"], Json::array());
  EXPECT_TRUE(tree(footage) == before) << "the old footage folder was changed";
  EXPECT_EQ(tree(root_ / "out").size(), before.size() + 1);
}

// A font's name is one name inside the fonts folder; any other is a failed font, which is ignored.
TEST_F(FileWorkTest, FontNamesThatLeadOutOfTheFontsFolderWriteNothing) {
  write(root_ / "src" / "F.otf", "font");
  stdfs::create_directories(root_ / "abs");
  const auto fonts = root_ / "project" / "fonts";
  const std::string src = (root_ / "src" / "F.otf").string();
  Json list = Json::array();
  const std::vector<std::string> names = {
      "../x", (root_ / "abs" / "x").string(), "sub/x", ".", "..", "", "Good.otf"};
  for (const std::string& name : names) {
    list.push_back({{"src", src}, {"destName", name}});
  }

  const Json reply =
      ask(request("copyFonts", {{"fontsFolderPath", fonts.string()}, {"fonts", list}}));

  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(tree(root_ / "project"),
            (std::map<std::string, std::string>{{"fonts", ""}, {"fonts/Good.otf", "font"}}));
  EXPECT_TRUE(stdfs::is_empty(root_ / "abs"));
}

// Reports whose places are FIFOs fail at once, so that they hold no thread of the file work and
// another panel's copy is answered while they are asked.
TEST_F(FileWorkTest, ReportsOntoFifosLeaveTheFileWorkFree) {
  const Json report_data = {
      {"date", ""},
      {"fileName", ""},
      {"rootFolderPath", ""},
      {"scope", ""},
      {"collectedCompositions", Json::array()},
      {"numFiles", 0},
      {"numProxies", 0},
      {"sizeFiles", ""},
      {"footageFolderPath", ""},
      {"collectedFiles", Json::array()},
      {"renderers", {{"advanced3D", false}, {"classic3D", false}, {"cinema4D", false}}},
      {"effectsUsed", Json::array()},
      {"fontsUsed", Json::array()}};
  // At least as many as the file work has threads, however many cores there are.
  const unsigned count = std::max(10u, std::thread::hardware_concurrency());
  std::vector<std::string> fifos;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> panels;
  for (unsigned i = 0; i < count; ++i) {
    const std::string base = (root_ / ("shot" + std::to_string(i) + "_Report")).string();
    fifos.push_back(base + ".md");
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
    panels.push_back(connect());
    send(*panels.back(),
         request("writeReport",
                 {{"reportBase", base}, {"reportFormat", "markdown"}, {"reportData", report_data}})
             .dump());
  }
  write(root_ / "src" / "F.otf", "font");

  auto other = connect();
  send(*other,
       request("copyFonts",
               {{"fontsFolderPath", (root_ / "fonts").string()},
                {"fonts", {{{"src", (root_ / "src" / "F.otf").string()}, {"destName", "F.otf"}}}}})
           .dump());
  const auto copied = next_within(*other, 5s);
  EXPECT_TRUE(copied) << "the copy was not answered while the reports were asked";

  // Readers let reports that wait on their FIFO finish, so that the bridge can stop.
  std::vector<int> readers;
  for (const auto& fifo : fifos) readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  for (auto& panel : panels) {
    const auto answer = next_within(*panel, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(*answer)["success"], false);
  }
  for (int reader : readers) ::close(reader);
  for (const auto& fifo : fifos) {
    EXPECT_EQ(stdfs::symlink_status(fifo).type(), stdfs::file_type::fifo) << fifo;
  }
}

// On a full disk the earlier copy of a font stays whole and no partial copy is left beside it.
TEST_F(FileWorkTest, AFullDiskKeepsTheEarlierCopyOfAFont) {
  const auto disk = test_support::mount_tmpfs(root_ / "disk", "1m");
  if (!disk) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const auto fonts = disk->path() / "fonts";
  const std::string earlier = random_bytes(100 * 1024, 3);
  write(fonts / "Font.otf", earlier);
  write(root_ / "src" / "Font.otf", random_bytes(3 * 1024 * 1024, 4));

  const Json reply = ask(request(
      "copyFonts",
      {{"fontsFolderPath", fonts.string()},
       {"fonts", {{{"src", (root_ / "src" / "Font.otf").string()}, {"destName", "Font.otf"}}}}}));

  EXPECT_EQ(reply["success"], true);
  const auto now = tree(fonts);
  ASSERT_EQ(now.size(), 1u) << "a partial copy was left";
  EXPECT_TRUE(now.at("Font.otf") == earlier) << "the earlier copy was damaged";
}

}  // namespace
}  // namespace jorv::ws
