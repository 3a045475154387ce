/*
 * Checks the text and Markdown reports and the render control file, first as strings and then as
 * files on disk. full_report() fills one set of data that the byte-exact expected texts mirror, so
 * a change to the data or to a generator has to be matched in those texts. The WriteReport tests
 * cover which files are written for a format, in what order, and what happens to whatever already
 * stands in their place.
 */
#include "operations/zomel_operations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "common/temp_dir.h"
#include "common/tmpfs.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The values are picked to reach both sides of each choice: master and precomp, a file with and
// without a sub-folder, an effect with and without a display name, a used and an unused font. The
// total size is given as text and printed as it is, while the sizes of single files are numbers
// that get formatted.
ReportData full_report() {
  ReportData d;
  d.date = "2026-01-02 10:00";
  d.file_name = "/p/Proj.aep";
  d.root_folder_path = "/p";
  d.scope = "Whole project";
  d.collected_compositions = {{"Main", true}, {"Pre", false}};
  d.num_files = 3;
  d.num_proxies = 0;
  d.size_files = "2.5 MB";
  d.footage_folder_path = "/out/Footage";
  d.collected_files = {{"a.png", "", 512}, {"b.mov", "img/seq", 2621440}};
  // In the reports the flags come out as Advanced 3D, Classic 3D and Cinema4D, in that order.
  d.renderers = {true, false, true};
  // "Glow" has no display name. The text report then prints the match name in its place, while the
  // Markdown table leaves the name cell empty and shows the match name in its own column.
  d.effects_used = {{"Glow", std::nullopt, 2, {"Comp 1", "Comp 2"}}, {"ADBE Blur", "Blur", 1, {}}};
  d.fonts_used = {{"Sans", "Sans-Bold", true, 1, {"Main"}}, {"Serif", "Serif-R", false, 0, {}}};
  d.comments = "line1\nline2";
  d.render_folder_path = "/out/Render";
  return d;
}

// Some lines end in a space, such as "used 1x in: " with no compositions after it. An editor that
// strips trailing spaces would break the comparison.
constexpr const char* kFullText = R"(COLLECTION REPORT
----------------------------------------
Report created: 2026-01-02 10:00
Project file:   /p/Proj.aep

SOURCE FILES
----------------------------------------
Root folder: /p
Scope:       Whole project

COLLECTED COMPOSITIONS
----------------------------------------
  Main (master)
  Pre (precomp)

COLLECTED FILES
----------------------------------------
Number of files:       3
Number of proxy files: 0
Size of files:         2.5 MB
Footage folder:        /out/Footage

  /a.png (1 KB)
  /img/seq/b.mov (3 MB)

RENDER FOLDER
----------------------------------------
/out/Render

3D RENDERERS
----------------------------------------
  Advanced 3D: Yes
  Classic 3D:  No
  Cinema4D:    Yes

EFFECTS USED (2)
----------------------------------------
  Glow — used 2x in: Comp 1, Comp 2
  Blur — used 1x in: 

FONTS USED (2)
----------------------------------------
  Sans (Sans-Bold) [Adobe Font]  — used 1x in: Main
  Serif (Serif-R)  — used 0x in: 

COMMENTS
----------------------------------------
line1
line2
)";

// The same data as above, with two visible differences: a line break in the comments becomes <br>,
// and lists of compositions are joined with <br> instead of commas.
constexpr const char* kFullMarkdown = R"(# Collection Report

**Report created:**<br>2026-01-02 10:00

**Project file:**<br>`/p/Proj.aep`

## Source Files

**Root folder:**<br>`/p`

**Scope:**<br>Whole project

## Collected Compositions

| Name | Master | Precomp |
|------|--------|---------|
| `Main` | [x] |  |
| `Pre` |  | [x] |

## Collected Files

**Number of files:**<br>`3`

**Number of proxy files:**<br>`0`

**Size of files:**<br>`2.5 MB`

**Footage folder:**<br>`/out/Footage`

| Name | Path | Size |
|------|------|------|
| `a.png` | `/a.png` | `1 KB` |
| `b.mov` | `/img/seq/b.mov` | `3 MB` |

## Render Folder

`/out/Render`

## 3D Renderers

| Name | Used |
|------|------|
| Advanced 3D | [x] |
| Classic 3D |  |
| Cinema4D | [x] |

## Effects Used (2)

| Name | Match Name | Times Used | Used In |
|------|------------|------------|---------|
|  | `Glow` | 2 | `Comp 1`<br>`Comp 2` |
| Blur | `ADBE Blur` | 1 |  |

## Fonts Used (2)

| Name | PostScript Name | Adobe Font | Times Used | Used In |
|------|-----------------|------------|------------|---------|
| Sans | `Sans-Bold` | [x] | 1 | `Main` |
| Serif | `Serif-R` |  | 0 |  |

## Comments

line1<br>line2
)";

// The report of default data. The headings for effects and fonts stay with a count of 0, but the
// render folder and comments blocks disappear together with their headings. Labels without a value
// keep their trailing spaces.
constexpr const char* kEmptyText = R"(COLLECTION REPORT
----------------------------------------
Report created: 
Project file:   

SOURCE FILES
----------------------------------------
Root folder: 
Scope:       

COLLECTED COMPOSITIONS
----------------------------------------

COLLECTED FILES
----------------------------------------
Number of files:       0
Number of proxy files: 0
Size of files:         
Footage folder:        


3D RENDERERS
----------------------------------------
  Advanced 3D: No
  Classic 3D:  No
  Cinema4D:    No

EFFECTS USED (0)
----------------------------------------

FONTS USED (0)
----------------------------------------
)";

TEST(Reports, FullReportsAreByteExact) {
  EXPECT_EQ(generate_txt_report(full_report()), kFullText);
  EXPECT_EQ(generate_markdown_report(full_report()), kFullMarkdown);
}

TEST(Reports, EmptyOptionalBlocksAreLeftOut) {
  // An empty string counts as no value here, so both blocks are dropped instead of being printed
  // with nothing under the heading.
  ReportData d;
  d.comments = "";
  d.render_folder_path = "";
  EXPECT_EQ(generate_txt_report(d), kEmptyText);
  const std::string md = generate_markdown_report(d);
  EXPECT_EQ(md.find("## Render Folder"), std::string::npos);
  EXPECT_EQ(md.find("## Comments"), std::string::npos);
  // The text ends with the header of the fonts table, so neither rows nor a comments block follow.
  EXPECT_TRUE(md.ends_with("|------|-----------------|------------|------------|---------|\n"));
}

TEST(Reports, FileSizesRoundHalfAwayFromZero) {
  // The unit is chosen from the raw size before rounding: 1048575 is below 1 MB, so it becomes
  // "1024 KB". Halves go up: 2560 / 1024 is 2.5 and gives 3, where rounding to even would give 2.
  // The largest value guards against overflow, as adding half a unit to it in 64 bits would wrap
  // round to a small number.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 KB"},          {511, "0 KB"},
      {512, "1 KB"},        {2560, "3 KB"},
      {1048063, "1023 KB"}, {1048575, "1024 KB"},
      {1048576, "1 MB"},    {1572864, "2 MB"},
      {2621440, "3 MB"},    {UINT64_MAX, "17592186044416 MB"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(format_file_size(size), text) << size;
}

// No names give an empty cell, without a stray pair of backticks.
TEST(Reports, UsedInCell) {
  EXPECT_EQ(used_in_cell({}), "");
  EXPECT_EQ(used_in_cell({"A"}), "`A`");
  EXPECT_EQ(used_in_cell({"A", "B|C"}), "`A`<br>`B|C`");
}

class WriteReport : public jorv::test_support::TempDirTest {
 protected:
  WriteReport() : TempDirTest("bridge-report") {}
};

// Expected for a machine count of 0. The count passed to write_report lands in max_machines.
constexpr const char* kControl =
    "After Effects 13.2v1 Render Control File\nmax_machines=0\nnum_machines=0\ninit=0\n"
    "html_init=0\nhtml_name=\"\"\n";

TEST_F(WriteReport, AllWritesBothReportsAndControlFile) {
  const ReportData d = full_report();
  EXPECT_TRUE(write_report(at("Shot_Report"), "all", true, 0, d));
  EXPECT_EQ(slurp(at("Shot_Report.md")), kFullMarkdown);
  EXPECT_EQ(slurp(at("Shot_Report.txt")), kFullText);
  // The reports add their extension to the full base name, but the control file first drops
  // "_Report", so it is not "Shot_Report_RCF.txt".
  EXPECT_EQ(slurp(at("Shot_RCF.txt")), kControl);
}

TEST_F(WriteReport, ControlFileNameDropsOneExactSuffix) {
  // One suffix at most is removed, and case matters: "A_Report_Report" keeps its first "_Report",
  // and "b_report" is kept whole.
  const std::pair<const char*, const char*> cases[] = {
      {"Shot", "Shot_RCF.txt"},
      {"A_Report_Report", "A_Report_RCF.txt"},
      {"b_report", "b_report_RCF.txt"},
  };
  for (const auto& [base, file] : cases) {
    // Without a format no report is written, yet the control file still is.
    EXPECT_TRUE(write_report(at(base), std::nullopt, true, 7, {})) << base;
    EXPECT_TRUE(
        slurp(at(file)).starts_with("After Effects 13.2v1 Render Control File\n"
                                    "max_machines=7\n"))
        << base;
  }
  // Only the control file was asked for.
  EXPECT_FALSE(stdfs::exists(at("Shot.md")));
  EXPECT_FALSE(stdfs::exists(at("Shot.txt")));
}

TEST_F(WriteReport, FormatIsComparedExactly) {
  // A format that is not recognised is no failure: the call succeeds and writes nothing. Even
  // "txt" is refused, since the name of that format is "text".
  for (const char* format : {"Markdown", "txt", " all", "ALL"}) {
    EXPECT_TRUE(write_report(at("r"), format, false, 1, {})) << format;
  }
  EXPECT_TRUE(stdfs::is_empty(root_));
  EXPECT_TRUE(write_report(at("r"), "text", false, 1, {}));
  EXPECT_TRUE(stdfs::exists(at("r.txt")));
  EXPECT_FALSE(stdfs::exists(at("r.md")));
}

TEST_F(WriteReport, FirstFailureStopsTheRest) {
  // The target folder is not created on demand, unlike the folders for fonts and footage.
  EXPECT_FALSE(write_report(at("missing/r"), "all", true, 1, {}));
  EXPECT_FALSE(stdfs::exists(at("missing")));
  // A folder in the way of the text report: the Markdown report stays, no control file follows.
  stdfs::create_directory(at("r.txt"));
  EXPECT_FALSE(write_report(at("r"), "all", true, 1, {}));
  EXPECT_TRUE(stdfs::exists(at("r.md")));
  EXPECT_FALSE(stdfs::exists(at("r_RCF.txt")));
}

TEST_F(WriteReport, ExistingReportIsReplacedWhole) {
  // The old content is far longer than the new report, so a write that did not replace the whole
  // file would leave a tail of x behind.
  std::ofstream(at("r.txt")) << std::string(10000, 'x');
  EXPECT_TRUE(write_report(at("r"), "text", false, 1, {}));
  EXPECT_EQ(slurp(at("r.txt")), kEmptyText);
}

// A report's place may hold anything: a FIFO there fails at once instead of holding the thread,
// a folder fails, and a link is replaced by the report instead of being written through.
TEST_F(WriteReport, OnlyAFileOrALinkAtTheReportsPlaceIsReplaced) {
  ASSERT_EQ(::mkfifo(at("fifo.md").c_str(), 0600), 0);
  // Runs on its own thread, so that a write stuck on the FIFO becomes a test failure after five
  // seconds and does not hang the run.
  auto onto_fifo = std::async(std::launch::async,
                              [&] { return write_report(at("fifo"), "markdown", false, 1, {}); });
  if (onto_fifo.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the report waits for a reader of the FIFO";
    // A reader lets the waiting write end; it stays open until then.
    const int reader = ::open(at("fifo.md").c_str(), O_RDONLY | O_NONBLOCK);
    // The future's destructor also waits for the task, so the write has to be released before the
    // test can end.
    onto_fifo.wait();
    ::close(reader);
  }
  EXPECT_FALSE(onto_fifo.get());
  EXPECT_EQ(stdfs::status(at("fifo.md")).type(), stdfs::file_type::fifo);

  std::ofstream(at("victim")) << "precious";
  // Both links lead to the same file, so its unchanged content clears the report and the control
  // file at once.
  stdfs::create_symlink(at("victim"), at("r.txt"));
  stdfs::create_symlink(at("victim"), at("r_RCF.txt"));
  EXPECT_TRUE(write_report(at("r"), "text", true, 1, {}));
  EXPECT_EQ(slurp(at("victim")), "precious");
  EXPECT_FALSE(stdfs::is_symlink(at("r.txt")));
  EXPECT_EQ(slurp(at("r.txt")), kEmptyText);
  EXPECT_FALSE(stdfs::is_symlink(at("r_RCF.txt")));
}

// A report that does not fit on the disk leaves the earlier one whole and no partial file.
TEST_F(WriteReport, AFullDiskKeepsTheEarlierReport) {
  const auto disk = test_support::mount_tmpfs(root_ / "disk", "64k");
  if (!disk) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const auto base = (disk->path() / "Shot_Report").string();
  ASSERT_TRUE(write_report(base, "text", false, 1, {}));
  ReportData big;
  // 256 KiB of comments cannot fit on a 64 KiB disk, while the small report written before does.
  big.comments = std::string(256 * 1024, 'c');
  EXPECT_FALSE(write_report(base, "text", false, 1, big));
  EXPECT_EQ(slurp(base + ".txt"), kEmptyText);
  // One entry means only the earlier report is there. A temporary file left by the failed write
  // would make it two.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(disk->path()), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace jorv::operations
