// The collection panel's file work, asked for through a real WebSocket client.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/tmpfs.h"
#include "operations/collection/stop.h"
#include "operations/zomel_operations.h"
#include "support/fs/fs.h"
#include "support/fs/mount_point.h"
#include "ws/bridge_fixture.h"

namespace jorv::ws {
namespace {

// Set for a test run as a process of its own by `run_alone`: the file it writes once it has run.
constexpr const char* kAloneMarker = "JORV_FILE_WORK_ALONE";
// The folder of the test that started such a process, for it to work in.
constexpr const char* kAloneRoot = "JORV_FILE_WORK_ROOT";

class FileWorkTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The collections' records go to this test's own data directory, beside the folder whose
    // whole contents some tests compare.
    // A test run alone shares the data directory of the test that started it.
    if (alone()) {
      data_ = std::getenv("XDG_DATA_HOME");
      return;
    }
    data_ = root_.string() + "-data";
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    BridgeTest::TearDown();
    if (!alone()) stdfs::remove_all(data_);
  }

  stdfs::path data_;

  // Runs the test `name` of this suite in a process of its own (in a private mount namespace with
  // `private_mounts`), for what would change the whole process; true when it ran and passed.
  bool run_alone(const std::string& name, bool private_mounts) const {
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    const std::string marker = (root_ / "alone-ran").string();
    const std::string filter = "--gtest_filter=FileWorkTest." + name;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(kAloneMarker, marker.c_str(), 1);
      ::setenv(kAloneRoot, root_.c_str(), 1);
      if (private_mounts) {
        ::execlp("unshare", "unshare", "-m", "--propagation", "private", self.c_str(),
                 filter.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    return wait_for_exit(pid) == 0 && stdfs::exists(marker);
  }

  // In a test run by `run_alone`: says that it ran to its end.
  static void mark_ran() {
    if (const char* marker = std::getenv(kAloneMarker)) std::ofstream(marker) << "ran";
  }

  // The body of a test run by `run_alone` runs only there.
  static bool alone() { return std::getenv(kAloneMarker) != nullptr; }

  static Json empty_report() {
    return {{"date", ""},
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
  }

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
  const Json report_data = empty_report();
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
  const auto copied = next_within(*other, 60s);
  EXPECT_TRUE(copied) << "the copy was not answered while the reports were asked";

  // Readers let reports that wait on their FIFO finish, so that the bridge can stop.
  std::vector<int> readers;
  for (const auto& fifo : fifos) readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  for (auto& panel : panels) {
    const auto answer = next_within(*panel, 60s);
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

// Files bound for a sub-folder outside the footage folder wait until the whole collection has
// succeeded: a failure leaves what stood there byte for byte, and nothing of the attempt.
TEST_F(FileWorkTest, AFailedCollectionKeepsFilesOutsideTheFootageFolder) {
  const std::string original = random_bytes(200000, 5);
  const std::string source = random_bytes(300000, 6);
  write(root_ / "src" / "a.mov", source);
  for (int frame = 1; frame <= 3; ++frame) {
    write(root_ / "src" / "seq" / ("f" + std::to_string(frame) + ".png"),
          "frame" + std::to_string(frame));
  }
  const std::string f = (root_ / "out" / "Footage").string();
  write(root_ / "out" / "Footage" / "old.txt", "old");
  const struct {
    std::string internal;
    stdfs::path folder;
  } cases[] = {{(root_ / "elsewhere").string(), root_ / "elsewhere"},
               {"../beside", root_ / "out" / "beside"},
               {"sub/../../up", root_ / "out" / "up"}};
  for (const auto& c : cases) {
    write(c.folder / "a.mov", original);
    ::chmod((c.folder / "a.mov").c_str(), 0640);
    const Json a = {{"externalPath", (root_ / "src" / "a.mov").string()},
                    {"internalPath", c.internal}};
    const Json frame = {{"externalPath", (root_ / "src" / "seq" / "f1.png").string()},
                        {"internalPath", c.internal},
                        {"isSequence", true}};
    const Json missing = {{"externalPath", (root_ / "src" / "missing.mov").string()}};
    const auto before = tree(root_ / "out");

    const Json failed = ask(request("copyAssets", {{"destFolderPath", (root_ / "out").string()},
                                                   {"footageFolderPath", f},
                                                   {"assets", {a, frame, missing}}}));
    EXPECT_EQ(failed["success"], false) << c.internal;
    EXPECT_EQ(tree(c.folder), (std::map<std::string, std::string>{{"a.mov", original}}))
        << c.internal;
    EXPECT_EQ(stdfs::status(c.folder / "a.mov").permissions(), stdfs::perms(0640)) << c.internal;
    if (c.folder.parent_path() != root_ / "out") {
      EXPECT_TRUE(tree(root_ / "out") == before) << c.internal;
    }

    const Json done = ask(request("copyAssets", {{"destFolderPath", (root_ / "out").string()},
                                                 {"footageFolderPath", f},
                                                 {"assets", {a, frame}}}));
    EXPECT_EQ(done["success"], true) << c.internal;
    const std::string target = c.internal.starts_with('/') ? c.internal : f + "/" + c.internal;
    EXPECT_EQ(done["copiedPaths"], Json({target + "/a.mov", target + "/f1.png"}));
    EXPECT_EQ(done["extraCopiedPaths"].size(), 2u);
    EXPECT_EQ(
        tree(c.folder),
        (std::map<std::string, std::string>{
            {"a.mov", source}, {"f1.png", "frame1"}, {"f2.png", "frame2"}, {"f3.png", "frame3"}}))
        << c.internal;
    EXPECT_FALSE(stdfs::exists(root_ / "out" / "Footage" / "old.txt"));
    stdfs::remove_all(c.folder);
    write(root_ / "out" / "Footage" / "old.txt", "old");
  }
}

// A footage folder that is a mount's root cannot be exchanged for a new one: it is collected into,
// with its old contents replaced, and a failure leaves it as it was.
TEST_F(FileWorkTest, AMountPointFootageFolderIsCollectedInto) {
  const auto disk = test_support::mount_tmpfs(root_ / "out" / "Footage", "16m");
  if (!disk) GTEST_SKIP() << "needs root to mount a tmpfs";
  const std::string f = disk->path().string();
  write(disk->path() / "old.txt", "old");
  write(disk->path() / "seq" / "keep.png", "keep");
  write(root_ / "src" / "a.mov", "A");
  write(root_ / "src" / "seq" / "f1.png", "1");
  write(root_ / "src" / "seq" / "f2.png", "2");
  const Json a = {{"externalPath", (root_ / "src" / "a.mov").string()}};
  const Json frame = {{"externalPath", (root_ / "src" / "seq" / "f1.png").string()},
                      {"internalPath", "seq"},
                      {"isSequence", true}};
  const Json missing = {{"externalPath", (root_ / "src" / "missing.mov").string()}};
  const auto before = tree(disk->path());

  const Json failed = ask(request("copyAssets", {{"destFolderPath", (root_ / "out").string()},
                                                 {"footageFolderPath", f},
                                                 {"assets", {a, frame, missing}}}));
  EXPECT_EQ(failed["success"], false);
  EXPECT_TRUE(tree(disk->path()) == before) << "a failed collection changed the folder";

  const Json done = ask(request("copyAssets", {{"destFolderPath", (root_ / "out").string()},
                                               {"footageFolderPath", f},
                                               {"assets", {a, frame}}}));
  EXPECT_EQ(done.dump(), Json({{"copiedPaths", {f + "/a.mov", f + "/seq/f1.png"}},
                               {"extraCopiedPaths", {f + "/seq/f2.png"}},
                               {"prefix", "ZOMEL"},
                               {"success", true},
                               {"type", "copyAssets"}})
                             .dump());
  EXPECT_EQ(tree(disk->path()),
            (std::map<std::string, std::string>{
                {"a.mov", "A"}, {"seq", ""}, {"seq/f1.png", "1"}, {"seq/f2.png", "2"}}));
  EXPECT_TRUE(fs::is_mount_point(disk->path()));
}

// The system reads a path only up to a NUL: a name holding one fails instead of naming another
// place, and nothing is written.
TEST_F(FileWorkTest, NamesHoldingANulFailWithoutWriting) {
  write(root_ / "src" / "a.mov", "A");
  write(root_ / "src" / "F.otf", "font");
  const std::string nul("\0tail", 5);
  const std::string out = (root_ / "out").string();
  const std::string a = (root_ / "src" / "a.mov").string();
  const auto asset = [&](const std::string& external, const std::string& internal) {
    return Json::array({{{"externalPath", external}, {"internalPath", internal}}});
  };
  const Json failing[] = {
      request("writeReport", {{"reportBase", (root_ / ("nul" + nul)).string()},
                              {"reportFormat", "all"},
                              {"enableWatchFolderRender", true},
                              {"reportData", empty_report()}}),
      request("copyFonts", {{"fontsFolderPath", (root_ / ("fonts" + nul)).string()}}),
      request("copyAssets", {{"destFolderPath", out + nul},
                             {"footageFolderPath", out + "/F"},
                             {"assets", asset(a, "")}}),
      request("copyAssets", {{"destFolderPath", out},
                             {"footageFolderPath", out + "/F" + nul},
                             {"assets", asset(a, "")}}),
      request("copyAssets", {{"destFolderPath", out},
                             {"footageFolderPath", out + "/F"},
                             {"assets", asset(a + nul, "")}}),
      request("copyAssets", {{"destFolderPath", out},
                             {"footageFolderPath", out + "/F"},
                             {"assets", asset(a, "sub" + nul)}}),
  };
  for (const Json& message : failing) {
    EXPECT_EQ(ask(message)["success"], false) << message.dump();
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(root_)) {
      names.insert(entry.path().filename().string());
    }
    // The collection folder itself may be made; nothing goes into it.
    if (names.contains("out")) {
      EXPECT_TRUE(tree(root_ / "out").empty()) << message.dump();
    }
    names.erase("out");
    EXPECT_EQ(names, std::set<std::string>{"src"}) << message.dump();
  }

  // A font whose name holds a NUL is one font that fails; the others are copied.
  const std::string font = (root_ / "src" / "F.otf").string();
  const Json fonts =
      ask(request("copyFonts", {{"fontsFolderPath", (root_ / "fonts").string()},
                                {"fonts",
                                 {{{"src", font}, {"destName", "x" + std::string(1, '\0')}},
                                  {{"src", font + nul}, {"destName", "y.otf"}},
                                  {{"src", font}, {"destName", "Good.otf"}}}}}));
  EXPECT_EQ(fonts["success"], true);
  EXPECT_EQ(tree(root_ / "fonts"), (std::map<std::string, std::string>{{"Good.otf", "font"}}));
}

// Reports written again keep the permission bits their user gave them.
TEST_F(FileWorkTest, ARewrittenReportKeepsItsMode) {
  const std::string base = (root_ / "Shot_Report").string();
  const Json message = request("writeReport", {{"reportBase", base},
                                               {"reportFormat", "all"},
                                               {"enableWatchFolderRender", true},
                                               {"reportData", empty_report()}});
  ASSERT_EQ(ask(message)["success"], true);
  const std::string files[] = {base + ".md", base + ".txt", (root_ / "Shot_RCF.txt").string()};
  for (const std::string& file : files) ASSERT_EQ(::chmod(file.c_str(), 0600), 0) << file;
  ASSERT_EQ(ask(message)["success"], true);
  for (const std::string& file : files) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
}

// The footage folder under a path that names it another way: the files land in the new footage
// folder as they would under "sub".
TEST_F(FileWorkTest, SubFoldersNamingTheFootageFolderAnotherWayLandInsideIt) {
  const auto footage = root_ / "proj" / "Footage";
  write(footage / "old.txt", "old");
  write(root_ / "src" / "x.mov", "X");
  stdfs::create_directory_symlink(footage, root_ / "link");
  const std::string spellings[] = {(footage / ".." / "Footage" / "sub").string(),
                                   (root_ / "link" / "sub").string(), "../../proj/Footage/sub"};
  for (const std::string& internal : spellings) {
    const Json reply = ask(request(
        "copyAssets",
        {{"destFolderPath", (root_ / "proj").string()},
         {"footageFolderPath", footage.string()},
         {"assets",
          {{{"externalPath", (root_ / "src" / "x.mov").string()}, {"internalPath", internal}}}}}));
    EXPECT_EQ(reply["success"], true) << internal;
    EXPECT_EQ(tree(footage), (std::map<std::string, std::string>{{"sub", ""}, {"sub/x.mov", "X"}}))
        << internal;
    EXPECT_EQ(tree(root_ / "proj").size(), 3u) << internal;
    write(footage / "old.txt", "old");
  }
}

// Two collections into one footage folder at once run one after the other: the folder ends with
// the whole set of one of them, whether it is replaced whole or, as a mount's root, entry by entry.
TEST_F(FileWorkTest, TwoCollectionsAtOnceLeaveTheWholeSetOfOne) {
  constexpr int kFiles = 1000;
  for (const bool mount : {false, true}) {
    const auto footage = root_ / (mount ? "mounted" : "plain") / "Footage";
    std::unique_ptr<test_support::TmpfsMount> disk;
    if (mount) {
      disk = test_support::mount_tmpfs(footage, "64m");
      if (!disk) {
        std::cout << "the tmpfs row is skipped: needs root to mount a tmpfs\n";
        continue;
      }
    }
    write(footage / "old.txt", "old");
    std::map<std::string, std::string> sets[2];
    Json messages[2];
    for (int c = 0; c < 2; ++c) {
      const std::string tag = c == 0 ? "a" : "b";
      Json assets = Json::array();
      sets[c]["sub"] = "";
      for (int i = 0; i < kFiles; ++i) {
        for (const std::string internal : {"", "sub"}) {
          const std::string name = tag + std::to_string(i) + ".png";
          const auto src = root_ / "src" / tag / (internal.empty() ? "top" : internal) / name;
          write(src, tag + internal + std::to_string(i));
          assets.push_back({{"externalPath", src.string()}, {"internalPath", internal}});
          sets[c][internal.empty() ? name : internal + "/" + name] =
              tag + internal + std::to_string(i);
        }
      }
      messages[c] = request("copyAssets", {{"destFolderPath", footage.parent_path().string()},
                                           {"footageFolderPath", footage.string()},
                                           {"assets", assets}});
    }
    // Entry by entry the two used to interleave in most runs, not in every one: a few rounds.
    for (int round = 0; round < (mount ? 3 : 1); ++round) {
      auto first = connect();
      auto second = connect();
      send(*first, messages[0].dump());
      send(*second, messages[1].dump());
      for (auto* panel : {first.get(), second.get()}) {
        const auto reply = next_within(*panel, 300s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(Json::parse(*reply)["success"], true) << mount;
      }
      const auto now = tree(footage);
      EXPECT_TRUE(now == sets[0] || now == sets[1])
          << (mount ? "mounted" : "plain") << ": " << now.size() << " entries";
      EXPECT_EQ(tree(footage.parent_path()).size(), now.size() + 1) << "leftovers beside it";
    }
  }
}

// A collection whose exchange fails, and a second collection into the same footage folder sent as
// soon as the first has exchanged it, which fails too: the user's old footage stays byte for byte.
TEST_F(FileWorkTest, ACollectionArrivingDuringAFailingCommitWaitsAndTheOldFootageStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!alone()) {
    EXPECT_TRUE(
        run_alone("ACollectionArrivingDuringAFailingCommitWaitsAndTheOldFootageStays_Alone", true));
    return;
  }
}

TEST_F(FileWorkTest, ACollectionArrivingDuringAFailingCommitWaitsAndTheOldFootageStays_Alone) {
  if (!alone()) GTEST_SKIP() << "runs only in a private mount namespace of its own";
  constexpr int kFiles = 5000;
  const auto footage = root_ / "out" / "Footage";
  write(footage / "old.txt", random_bytes(5000, 7));
  write(footage / "keep" / "k.mov", random_bytes(300000, 8));
  const auto before = tree(footage);
  write(root_ / "src" / "z.png", "new z");
  write(root_ / "o2" / "z.png", "mounted over");
  write(root_ / "bound.png", "bound");
  ASSERT_EQ(::mount((root_ / "bound.png").c_str(), (root_ / "o2" / "z.png").c_str(), nullptr,
                    MS_BIND, nullptr),
            0);
  Json assets = {{{"externalPath", (root_ / "src" / "z.png").string()}, {"internalPath", "sub"}}};
  for (int i = 0; i < kFiles; ++i) {
    const auto src = root_ / "src" / "many" / ("f" + std::to_string(i));
    write(src, std::to_string(i));
    write(root_ / "o1" / ("f" + std::to_string(i)), "old " + std::to_string(i));
    assets.push_back({{"externalPath", src.string()}, {"internalPath", (root_ / "o1").string()}});
  }
  assets.push_back({{"externalPath", (root_ / "src" / "z.png").string()},
                    {"internalPath", (root_ / "o2").string()}});
  const auto o1_before = tree(root_ / "o1");
  const std::string f = footage.string();

  struct stat old_footage {};
  ASSERT_EQ(::stat(f.c_str(), &old_footage), 0);
  auto a = connect();
  send(*a, request("copyAssets", {{"destFolderPath", (root_ / "out").string()},
                                  {"footageFolderPath", f},
                                  {"assets", assets}})
               .dump());
  // The second collection arrives the moment the first has exchanged the footage folder.
  bool exchanged = false;
  // Copying thousands of files on a busy machine can take a while.
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  while (!exchanged && std::chrono::steady_clock::now() < give_up) {
    struct stat now {};
    exchanged = ::stat(f.c_str(), &now) == 0 && now.st_ino != old_footage.st_ino;
    if (!exchanged) std::this_thread::sleep_for(200us);
  }
  EXPECT_TRUE(exchanged) << "the footage folder was never exchanged";
  auto b = connect();
  send(*b, request("copyAssets",
                   {{"destFolderPath", (root_ / "out").string()},
                    {"footageFolderPath", f},
                    {"assets", {{{"externalPath", (root_ / "src" / "missing.mov").string()}}}}})
               .dump());

  for (auto* panel : {a.get(), b.get()}) {
    const auto reply = next_within(*panel, 300s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(*reply)["success"], false);
  }
  EXPECT_TRUE(tree(footage) == before) << "the old footage was changed";
  EXPECT_TRUE(tree(root_ / "o1") == o1_before) << "the outside folder was changed";
  EXPECT_EQ(slurp((root_ / "o2" / "z.png").string()), "bound");
  EXPECT_EQ(tree(root_ / "out").size(), before.size() + 1) << "leftovers beside the footage";
  ::umount2((root_ / "o2" / "z.png").c_str(), MNT_DETACH);
  mark_ran();
}

// Quitting during a collection that is still copying: it gives up, answers a failure and leaves
// every place as it was.
TEST_F(FileWorkTest, AStopDuringCopyingLeavesTheOldStateAndFails) {
  if (!alone()) {
    EXPECT_TRUE(run_alone("AStopDuringCopyingLeavesTheOldStateAndFails", false));
    return;
  }
  constexpr int kFiles = 3000;
  const auto footage = root_ / "out" / "Footage";
  write(footage / "old.txt", "old");
  write(root_ / "o1" / "f0", "old 0");
  Json assets = Json::array();
  for (int i = 0; i < kFiles; ++i) {
    const auto src = root_ / "src" / ("f" + std::to_string(i));
    write(src, random_bytes(4096, i));
    assets.push_back({{"externalPath", src.string()},
                      {"internalPath", i % 2 ? "sub" : (root_ / "o1").string()}});
  }
  const auto before = tree(root_);
  auto panel = connect();
  send(*panel, request("copyAssets", {{"destFolderPath", (root_ / "out").string()},
                                      {"footageFolderPath", footage.string()},
                                      {"assets", assets}})
                   .dump());
  // Once files are being copied, the program quits.
  const auto copying = [&] {
    for (const auto& entry : stdfs::directory_iterator(root_ / "o1")) {
      if (entry.path().filename().string().starts_with(".") && !stdfs::is_empty(entry.path())) {
        return true;
      }
    }
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  while (!copying() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200us);
  }
  operations::request_collections_stop();
  const auto reply = next_within(*panel, 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply)["success"], false);
  EXPECT_TRUE(tree(root_) == before) << "a place changed or something of the collection was left";
  mark_ran();
}

// A collection with two outside folders killed between its exchanges, as the program's start
// finds it: the bridge's start finishes it, every place with its new entry, and leaves nothing of
// it.
TEST_F(FileWorkTest, TheBridgesStartSetsRightACollectionKilledInItsCommit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  if (alone()) GTEST_SKIP() << "starts the children itself";
  write(root_ / "out" / "Footage" / "old.txt", "old");
  write(root_ / "o1" / "b.mov", "old b");
  write(root_ / "o2" / "c.mov", "old c");
  for (const char* name : {"a.mov", "b.mov", "c.mov"}) write(root_ / "src" / name, "new");
  const auto before = tree(root_);

  // Killed at its third exchange: the footage folder and the first outside file are exchanged.
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kAloneMarker, (data_ / "collected").c_str(), 1);
    ::setenv(kAloneRoot, root_.c_str(), 1);
    ::execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
             "inject=renameat2:signal=SIGKILL:when=3", self.c_str(),
             "--gtest_filter=FileWorkTest.KilledCollection_Alone", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_NE(wait_for_exit(pid), 0) << "the collection was not killed";
  ASSERT_FALSE(stdfs::exists(data_ / "collected"));
  ASSERT_FALSE(tree(root_) == before) << "the collection was killed before its commit";
  const auto records = data_ / "Jorv Studio" / "App" / "collections";
  ASSERT_FALSE(stdfs::is_empty(records));

  // The program's start, in a network of its own so that its fixed port meets no other.
  const pid_t start = ::fork();
  if (start == 0) {
    ::setenv(kAloneMarker, (data_ / "started").c_str(), 1);
    ::execlp("unshare", "unshare", "-n", self.c_str(),
             "--gtest_filter=FileWorkTest.BridgeStart_Alone", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_EQ(wait_for_exit(start), 0);
  EXPECT_TRUE(stdfs::exists(data_ / "started"));
  auto collected = before;
  collected.erase("out/Footage/old.txt");
  collected["out/Footage/a.mov"] = "new";
  collected["o1/b.mov"] = "new";
  collected["o2/c.mov"] = "new";
  EXPECT_TRUE(tree(root_) == collected) << "a place was not finished, or something was left";
  EXPECT_TRUE(stdfs::is_empty(records)) << "a record was left";
}

TEST_F(FileWorkTest, KilledCollection_Alone) {
  if (!alone()) GTEST_SKIP() << "runs only as a child of the start test";
  // It works in the starting test's folder and is killed before its own could go.
  stdfs::remove_all(root_);
  const stdfs::path root = std::getenv(kAloneRoot);
  const auto result =
      operations::copy_assets((root / "out").string(), (root / "out" / "Footage").string(),
                              {{(root / "src" / "a.mov").string(), "", false},
                               {(root / "src" / "b.mov").string(), (root / "o1").string(), false},
                               {(root / "src" / "c.mov").string(), (root / "o2").string(), false}});
  if (result.success) mark_ran();
}

TEST_F(FileWorkTest, BridgeStart_Alone) {
  if (!alone()) GTEST_SKIP() << "runs only as a child of the start test";
  spawn_server();
  // The start settles what it finds before it listens; its thread is left to the process's end.
  // The network of its own has its loopback interface down, which takes a listener but no
  // connection: the kernel's table of sockets tells when it listens.
  char bridge[16];
  std::snprintf(bridge, sizeof bridge, "0100007F:%04X", kPort);
  const auto listening = [&] {
    std::ifstream table("/proc/self/net/tcp");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local == bridge && state == "0A") return true;
    }
    return false;
  };
  // Far beyond what settling takes even on a busy machine; a start that never listens fails.
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  while (!listening() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  if (listening()) mark_ran();
}

}  // namespace
}  // namespace jorv::ws
