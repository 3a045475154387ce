/*
 * Checks handlers that take a panel's JSON message and either write a JSON reply or decline it by
 * returning false. Each case builds a message, `call` turns it into text and passes it on, and the
 * test compares the reply with what landed in a temporary folder. The ReadReportData cases go
 * around the handlers and test only which report shapes are accepted. A declined message differs
 * from a failed job, which still gets a reply, with success false.
 */
#include "handlers/zomel_handlers.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace jorv::handlers {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using Handler = bool (*)(std::string_view, std::string_view, json::ValueText, std::string&);

// Calls a handler with `data` as a panel would send it; none when it answers with the echo.
std::optional<std::string> call(Handler handler, std::string_view type, const Json& data) {
  const std::string text = data.dump();
  const auto value = json::check(text);
  EXPECT_TRUE(value) << text;
  std::string reply;
  // The `!value` test is needed because EXPECT_TRUE records a failure and carries on to this line.
  if (!value || !handler(type, "ZOMEL", *value, reply)) return std::nullopt;
  return reply;
}

std::optional<operations::ReportData> read_report(const Json& value) {
  const std::string text = value.dump();
  return read_report_data(*json::check(text));
}

class ZomelHandlers : public jorv::test_support::TempDirTest {
 protected:
  ZomelHandlers() : TempDirTest("bridge-zomel") {}
};

TEST_F(ZomelHandlers, CopyFontsReadsItsArguments) {
  std::ofstream(at("a.otf")) << "A";
  // Only the first entry has text for both source and name. The others have a number as name, no
  // source, or are not objects.
  const Json data = {{"fontsFolderPath", at("fonts")},
                     {"fonts",
                      {{{"src", at("a.otf")}, {"destName", "A.otf"}},
                       {{"src", at("a.otf")}, {"destName", 7}},
                       {{"destName", "B.otf"}},
                       "not an object"}},
                     {"requestId", nullptr}};
  const auto reply = call(handle_copy_fonts, "copyFonts", data);
  ASSERT_TRUE(reply);
  // The null requestId is returned because the key was sent; a message without the key gets a
  // reply without it.
  EXPECT_EQ(*reply, R"({"prefix":"ZOMEL","requestId":null,"success":true,"type":"copyFonts"})");
  EXPECT_EQ(slurp(at("fonts/A.otf")), "A");
  // A single file shows that malformed entries are skipped without failing the good one.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(at("fonts")), stdfs::directory_iterator()), 1);

  for (const Json& bad : {Json{{"fontsFolderPath", ""}}, Json{{"fontsFolderPath", 5}},
                          Json::array({at("fonts")}), Json{{"fonts", Json::array()}}}) {
    EXPECT_FALSE(call(handle_copy_fonts, "copyFonts", bad)) << bad;
  }
}

TEST_F(ZomelHandlers, CopyAssetsRepliesWithPathLists) {
  stdfs::create_directories(at("seq"));
  std::ofstream(at("seq/f1.png")) << "1";
  std::ofstream(at("seq/f2.png")) << "2";
  // The first asset's numeric internalPath counts as none, so f1.png goes straight into F, and as
  // a sequence it brings f2.png along. The second has no usable source and is skipped. The third
  // has the text "true" for isSequence, which does not count as true, so only f1.png reaches F/x.
  const Json data = {
      {"destFolderPath", at("out")},
      {"footageFolderPath", at("out/F")},
      {"assets",
       {{{"externalPath", at("seq/f1.png")}, {"internalPath", 3}, {"isSequence", true}},
        {{"externalPath", 5}},
        {{"externalPath", at("seq/f1.png")}, {"internalPath", "x"}, {"isSequence", "true"}}}},
      {"requestId", "id-1"}};
  const auto reply = call(handle_copy_assets, "copyAssets", data);
  ASSERT_TRUE(reply);
  const Json want = {{"copiedPaths", {at("out/F/f1.png"), at("out/F/x/f1.png")}},
                     {"extraCopiedPaths", {at("out/F/f2.png")}},
                     {"prefix", "ZOMEL"},
                     {"requestId", "id-1"},
                     {"success", true},
                     {"type", "copyAssets"}};
  EXPECT_EQ(*reply, want.dump());

  // An empty externalPath fails the whole job, unlike the number 5 above, which was passed over.
  // Both lists come back empty although a valid asset stands before the bad one.
  const auto failed =
      call(handle_copy_assets, "copyAssets",
           Json{{"destFolderPath", at("out")},
                {"footageFolderPath", at("out/F")},
                {"assets", {{{"externalPath", at("seq/f1.png")}}, {{"externalPath", ""}}}}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(
      *failed,
      R"({"copiedPaths":[],"extraCopiedPaths":[],"prefix":"ZOMEL","success":false,"type":"copyAssets"})");
  // The failed collection leaves the footage of the earlier one.
  EXPECT_EQ(slurp(at("out/F/f1.png")), "1");

  EXPECT_FALSE(call(handle_copy_assets, "copyAssets", Json{{"destFolderPath", at("out")}}));
  EXPECT_FALSE(call(handle_copy_assets, "copyAssets",
                    Json{{"destFolderPath", ""}, {"footageFolderPath", at("F")}}));
}

// Builds a new accepted report on each call, so a test can damage its copy without affecting the
// next. The unknown key "extra" is there to be ignored.
Json report_data() {
  return Json::parse(R"({
    "date":"d","fileName":"f","rootFolderPath":"r","scope":"s",
    "collectedCompositions":[{"name":"Main","isMaster":true,"extra":[1]}],
    "numFiles":1,"numProxies":0,"sizeFiles":"1 KB","footageFolderPath":"/F",
    "collectedFiles":[["a.png","",2048]],
    "renderers":{"advanced3D":false,"classic3D":true,"cinema4D":false},
    "effectsUsed":[{"matchName":"Glow","timesUsed":2,"usedIn":["C1"]},
                   {"matchName":"Blur","displayName":"","timesUsed":0,"usedIn":[]}],
    "fontsUsed":[{"name":"Sans","postScriptName":"Sans-Bold","isFromAdobeFonts":true,
                  "timesUsed":1,"usedIn":["Main"]}],
    "comments":null})");
}

TEST(ReadReportData, AcceptedShapes) {
  const auto read = read_report(report_data());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->collected_files[0].size, 2048u);
  // A missing displayName stays unset, while an empty one is kept as empty text.
  EXPECT_FALSE(read->effects_used[0].display_name);
  EXPECT_EQ(read->effects_used[1].display_name, "");
  EXPECT_FALSE(read->comments);

  // The array form gives the values by position, without keys. It is rejected as built here and
  // accepted once the two trailing nulls are appended.
  Json positional = Json::array();
  for (const char* key : {"date", "fileName", "rootFolderPath", "scope", "collectedCompositions",
                          "numFiles", "numProxies", "sizeFiles", "footageFolderPath",
                          "collectedFiles", "renderers", "effectsUsed", "fontsUsed"}) {
    positional.push_back(report_data()[key]);
  }
  EXPECT_FALSE(read_report(positional)) << "14 positions";
  positional.push_back(nullptr);
  positional.push_back(nullptr);
  EXPECT_TRUE(read_report(positional));
}

TEST(ReadReportData, RejectedShapes) {
  // Each patch spoils one field of an accepted report. 5.0 fails although it is a whole number,
  // and 4294967296 is one more than 32 unsigned bits can hold.
  const std::vector<std::pair<std::string, Json>> patches = {
      {"/fontsUsed", nullptr},  // removed below
      {"/numFiles", 5.0},
      {"/numFiles", -1},
      {"/numFiles", 4294967296u},
      {"/comments", 5},
      {"/collectedFiles/0", Json::array({"a.png", ""})},
      {"/renderers", Json::array({true, false})},
      {"/effectsUsed/0/usedIn", nullptr},
      {"/date", 1},
      {"/collectedCompositions/0/isMaster", "true"},
  };
  for (std::size_t i = 0; i < patches.size(); ++i) {
    Json data = report_data();
    if (i == 0) {
      // Assigning through a JSON pointer can set a value but not remove a key, so the missing-key
      // case is handled by its index.
      data.erase("fontsUsed");
    } else {
      data[Json::json_pointer(patches[i].first)] = patches[i].second;
    }
    EXPECT_FALSE(read_report(data)) << patches[i].first << " " << patches[i].second;
  }
  EXPECT_FALSE(read_report("text"));
  EXPECT_FALSE(read_report(nullptr));
}

TEST_F(ZomelHandlers, WriteReportArguments) {
  // Fills in the report only when the key is absent, so a case can still send an explicit null.
  const auto run = [&](Json data) {
    if (!data.contains("reportData")) data["reportData"] = report_data();
    return call(handle_write_report, "writeReport", data);
  };
  // Required arguments: otherwise echo, and nothing is written.
  EXPECT_FALSE(run({{"reportBase", ""}, {"reportFormat", "all"}}));
  EXPECT_FALSE(run({{"reportBase", 4}, {"reportFormat", "all"}}));
  EXPECT_FALSE(run({{"reportBase", at("r")}, {"reportData", nullptr}, {"reportFormat", "all"}}));
  EXPECT_FALSE(call(handle_write_report, "writeReport", Json::array({at("r")})));
  EXPECT_TRUE(stdfs::is_empty(root_));

  const auto reply = run({{"reportBase", at("r")}, {"reportFormat", "text"}, {"requestId", 9}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"prefix":"ZOMEL","requestId":9,"success":true,"type":"writeReport"})");
  EXPECT_TRUE(slurp(at("r.txt")).starts_with("COLLECTION REPORT\n"));

  // The machine count and the watch-folder flag.
  const std::pair<Json, const char*> machines[] = {
      {3.0, "1"},     {"3", "1"}, {-2, "1"},          {true, "1"},
      {nullptr, "1"}, {0, "0"},   {4294967298u, "2"}, {4294967296u, "0"},
  };
  // Values that are not non-negative integers give 1: 3.0, "3", -2, true and null. Integers keep
  // their low 32 bits, so 4294967298, which is 2^32 + 2, gives 2 and 4294967296 gives 0.
  for (const auto& [value, want] : machines) {
    ASSERT_TRUE(run({{"reportBase", at("m_Report")},
                     {"enableWatchFolderRender", true},
                     {"maxMachines", value}}));
    EXPECT_TRUE(slurp(at("m_RCF.txt")).contains(std::string("\nmax_machines=") + want + "\n"))
        << value;
  }
  // The loop left this file behind; it has to go before its absence can prove that the text "true"
  // does not switch the flag on.
  stdfs::remove(at("m_RCF.txt"));
  const auto off = run({{"reportBase", at("m_Report")}, {"enableWatchFolderRender", "true"}});
  ASSERT_TRUE(off);
  EXPECT_FALSE(stdfs::exists(at("m_RCF.txt")));
  EXPECT_TRUE(off->contains(R"("success":true)"));

  const auto failed = run({{"reportBase", at("missing/r")}, {"reportFormat", "all"}});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->contains(R"("success":false)"));
}

}  // namespace
}  // namespace jorv::handlers
