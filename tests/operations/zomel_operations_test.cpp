/*
 * Checks the path helpers on plain strings, then font copying, sequence lookup and footage
 * collection on real files in a temporary folder. The file tests build a small tree, call one
 * operation, and compare both its result and what is left on disk. Footage collection replaces a
 * whole folder, so its tests look at two outcomes: the old folder is gone after success and
 * untouched after failure. Font copying is more lenient: it adds to the folder, skips a font it
 * cannot copy and still reports success.
 */
#include "operations/zomel_operations.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "common/temp_dir.h"
#include "common/tmpfs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "operations/path_text.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

// The aliases further down (CopyFonts, Siblings, CopyAssets) are this same class under other
// names, so the groups share one set-up but are reported as separate suites.
class TempDir : public jorv::test_support::TempDirTest {
 protected:
  TempDir() : TempDirTest("bridge-ops") {}
  // Parent folders are made first because an ofstream does not create them. An existing file is
  // overwritten. The stream is not checked, so a failed write shows up only in a later
  // expectation.
  void write(const std::string& rel, const std::string& body) const {
    stdfs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << body;
  }
};

// ----- Path texts -----

TEST(PathText, FileNameFollowsComponents) {
  // The name is the last real component: a trailing slash or "." is dropped, so "a/b/." gives "b".
  // An empty path, the root, a lone "." and a path ending in ".." have no name, which is nullopt
  // and not an empty string.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},  {"/", std::nullopt},  {"a/..", std::nullopt},
      {".", std::nullopt}, {"a/b.png", "b.png"}, {"a/b/", "b"},
      {"a/b/.", "b"},      {"plain", "plain"},   {"//x//y", "y"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(file_name(path), name) << path;
}

TEST(PathText, JoinAndParent) {
  EXPECT_EQ(join_path("/f", "a"), "/f/a");
  EXPECT_EQ(join_path("/f/", "a"), "/f/a");
  // An absolute second part replaces the first one. Sub-folders given as absolute paths in the
  // footage tests follow the same rule.
  EXPECT_EQ(join_path("/f", "/abs"), "/abs");
  // A bare name has an empty parent, while "./x.png" below keeps its dot, so the two spellings
  // stay distinct.
  EXPECT_EQ(parent_path("x.png"), "");
  EXPECT_EQ(parent_path("/x.png"), "/");
  EXPECT_EQ(parent_path("./x.png"), ".");
  EXPECT_EQ(parent_path("/a//b/x.png"), "/a/b");
  EXPECT_EQ(path_components("/a//./b/"), path_components("/a/b"));
}

TEST(PathText, LossyUtf8ReplacesMalformedBytes) {
  EXPECT_EQ(to_utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because a hex escape takes every hex digit that follows: written as one
  // piece, the "b" would become part of the escape.
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // E2 80 is the start of a three-byte character that is cut short. The two bytes together give
  // one replacement character, not one each.
  EXPECT_EQ(to_utf8_lossy("a\xE2\x80"), "a\xEF\xBF\xBD");
}

// ----- Fonts -----

using CopyFonts = TempDir;

TEST_F(CopyFonts, CopiesNamedFontsAndSkipsFailures) {
  write("src/A.otf", "font-a");
  write("fonts/keep.ttf", "old");
  ::chmod(at("src/A.otf").c_str(), 0640);
  // One entry can be copied, one has no source file and one has an empty target name. The last two
  // are passed over without turning the result to false.
  const bool ok = copy_fonts(
      at("fonts"),
      {{at("src/A.otf"), "Renamed.otf"}, {at("src/missing.otf"), "M.otf"}, {at("src/A.otf"), ""}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(slurp(at("fonts/Renamed.otf")), "font-a");
  // These bits are 0640, the mode set on the source above, so the copy carries over the source's
  // permissions.
  EXPECT_EQ(stdfs::status(at("fonts/Renamed.otf")).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  EXPECT_FALSE(stdfs::exists(at("fonts/M.otf")));
  EXPECT_EQ(slurp(at("fonts/keep.ttf")), "old");
}

TEST_F(CopyFonts, EmptyListCreatesFolderAndPlainFileFails) {
  // With nothing to copy, the folder and its missing parents are still created. That is also why a
  // plain file in its place fails below, even with an empty list.
  EXPECT_TRUE(copy_fonts(at("a/b/fonts"), {}));
  EXPECT_TRUE(stdfs::is_directory(at("a/b/fonts")));
  write("file", "x");
  EXPECT_FALSE(copy_fonts(at("file"), {}));
}

// ----- Sequence siblings -----

using Siblings = TempDir;

TEST_F(Siblings, MatchesBaseDigitsAndExtension) {
  // The path asked about splits into base "shot", digits "001" and extension "png". The digits may
  // have another width or be missing, as in "shot.png", and the extension ignores case. "shot_002"
  // and "Shot002" have another base, and "shot002a" does not end in digits.
  for (const char* name : {"shot001.png", "shot002.png", "shot1.PNG", "shot.png", "shot0000099.png",
                           "shot_002.png", "Shot002.png", "shot002.jpg", "shot002a.png"}) {
    write(std::string("seq/") + name, "x");
  }
  // The name fits the sequence, but a folder is not a frame and must not be listed.
  stdfs::create_directory(at("seq/shot003.png"));
  auto found = get_sequence_siblings(at("seq/shot001.png"));
  std::vector<std::string> names;
  for (const auto& path : found) names.push_back(*file_name(path));
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"shot.png", "shot0000099.png", "shot002.png", "shot1.PNG"}));
  // The path itself is left out even when spelt differently.
  found = get_sequence_siblings(at("seq//./shot001.png"));
  EXPECT_EQ(found.size(), 4u);
}

// Extensions compare in full Unicode lower case, not ASCII only; the base stays case-sensitive.
TEST_F(Siblings, ExtensionsCompareInUnicodeLowerCase) {
  // Folding only ASCII would still pair shot001 with shot003, as both keep the capital É. shot002
  // has the small é and is found only with Unicode folding. SHOT006 has the right extension but
  // another base.
  for (const char* name : {"shot001.\u00c9XR", "shot002.\u00e9xr", "shot003.\u00c9xR",
                           "shot004.exr", "shot005.\u0130MG", "SHOT006.\u00e9xr"}) {
    write(std::string("u/") + name, "x");
  }
  std::vector<std::string> names;
  for (const auto& path : get_sequence_siblings(at("u/shot001.\u00c9XR"))) {
    names.push_back(*file_name(path));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"shot002.\u00e9xr", "shot003.\u00c9xR"}));
}

// Each call lacks one thing a sequence needs: trailing digits, an extension, a folder in the path,
// or a folder that exists. The rule is one-sided: "shot.png" can be found from a numbered frame,
// but "still.png" finds nothing although "still1.png" is there. A missing folder gives an empty
// list, not an error.
TEST_F(Siblings, NoSiblingsWithoutTrailingDigitExtensionOrFolder) {
  write("s/still.png", "x");
  write("s/still1.png", "x");
  write("s/frame1", "x");
  write("s/frame2", "x");
  EXPECT_TRUE(get_sequence_siblings(at("s/still.png")).empty());
  EXPECT_TRUE(get_sequence_siblings(at("s/frame1")).empty());
  EXPECT_TRUE(get_sequence_siblings("frame1.png").empty());
  EXPECT_TRUE(get_sequence_siblings(at("nowhere/x1.png")).empty());
}

// The stem "0001" is all digits, so the base is empty. An empty base must match exactly: "a0003"
// has base "a" and is left out.
TEST_F(Siblings, DigitOnlyStemHasEmptyBase) {
  write("d/0001.exr", "x");
  write("d/0002.exr", "x");
  write("d/a0003.exr", "x");
  const auto found = get_sequence_siblings(at("d/0001.exr"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], at("d/0002.exr"));
}

// ----- Footage -----

using CopyAssets = TempDir;

// An empty list returns success before the replacement that a non-empty list brings, so the old
// footage survives.
TEST_F(CopyAssets, EmptyAssetsLeaveFootageAlone) {
  write("out/Footage/old.mov", "old");
  const auto result = copy_assets(at("out"), at("out/Footage"), {});
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.copied.empty());
  EXPECT_TRUE(stdfs::exists(at("out/Footage/old.mov")));
}

TEST_F(CopyAssets, ReplacesFootageAndCopiesIntoSubFolders) {
  write("src/a.mov", "A");
  write("src/b.wav", "B");
  write("out/Footage/old.mov", "old");
  const auto result =
      copy_assets(at("out"), at("out/Footage"),
                  {{at("src/a.mov"), "", false}, {at("src/b.wav"), "Sub/Deeper", false}});
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.copied, (std::vector<std::string>{at("out/Footage/a.mov"),
                                                     at("out/Footage/Sub/Deeper/b.wav")}));
  EXPECT_TRUE(result.extra.empty());
  EXPECT_FALSE(stdfs::exists(at("out/Footage/old.mov")));
  EXPECT_EQ(slurp(at("out/Footage/Sub/Deeper/b.wav")), "B");
}

TEST_F(CopyAssets, SequenceFramesAreCopiedOnceAndMainFileAlways) {
  write("seq/f1.png", "1");
  write("seq/f2.png", "2");
  // The trailing slash must not show up doubled in the reported paths below.
  const std::string footage = at("out/F/");
  const auto result =
      copy_assets(at("out"), footage, {{at("seq/f1.png"), "", true}, {at("seq/f2.png"), "", true}});
  ASSERT_TRUE(result.success);
  // The first asset brings f2 as a frame; the second finds f1 in place and brings no frame, but
  // its main file f2 is copied and listed again.
  EXPECT_EQ(result.extra, (std::vector<std::string>{at("out/F/f2.png")}));
  EXPECT_EQ(result.copied, (std::vector<std::string>{at("out/F/f1.png"), at("out/F/f2.png")}));
}

// Sub-folders that name a place inside the footage folder by another road (out and back in, or
// by its absolute path) land in the new folder, not in the old one that is about to go.
TEST_F(CopyAssets, SubFoldersLeadingBackInLandInTheNewFolder) {
  write("src/a.mov", "A");
  write("src/b.wav", "B");
  write("out/F/old.txt", "old");
  const auto result = copy_assets(
      at("out"), at("out/F"),
      {{at("src/a.mov"), "../F/sub", false}, {at("src/b.wav"), at("out/F/abs/deeper"), false}});
  ASSERT_TRUE(result.success);
  // Reported paths keep the sub-folder as it was spelt, with "../F" still in it, although the file
  // itself lies in out/F/sub.
  EXPECT_EQ(result.copied,
            (std::vector<std::string>{at("out/F/../F/sub/a.mov"), at("out/F/abs/deeper/b.wav")}));
  EXPECT_EQ(slurp(at("out/F/sub/a.mov")), "A");
  EXPECT_EQ(slurp(at("out/F/abs/deeper/b.wav")), "B");
  EXPECT_FALSE(stdfs::exists(at("out/F/old.txt")));
}

// The new footage folder is built aside: a failure removes it with every copy and leaves the old
// folder as it was, with nothing of the attempt beside it.
TEST_F(CopyAssets, AFailureLeavesTheOldFootageAsItWas) {
  write("seq/f1.png", "1");
  write("seq/f2.png", "2");
  write("src/a.mov", "A");
  write("out/F/old.txt", "old");
  // The first list fails late, after a file and a sequence have been taken in, so there is work to
  // undo. The other lists contain a source path without a file name: empty, ending in "..", or the
  // root.
  const std::vector<std::vector<Asset>> failing = {
      {{at("src/a.mov"), "", false},
       {at("seq/f1.png"), "s", true},
       {at("src/missing.mov"), "", false}},
      {{at("src/a.mov"), "", false}, {"", "", false}},
      {{"/tmp/..", "", false}},
      {{"/", "", false}},
  };
  for (const auto& assets : failing) {
    const auto result = copy_assets(at("out"), at("out/F"), assets);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.copied.empty());
    EXPECT_TRUE(result.extra.empty());
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(at("out"))) {
      names.push_back(stdfs::relative(entry.path(), root_ / "out").string());
    }
    // The listing covers the whole output folder, so a leftover working folder beside F would
    // appear here. No sort is needed, since a folder is visited before its contents.
    EXPECT_EQ(names, (std::vector<std::string>{"F", "F/old.txt"})) << assets.size();
    EXPECT_EQ(slurp(at("out/F/old.txt")), "old");
  }
}

// A disk that fills up mid-collection gets all its space back, the failed copy's included.
TEST_F(CopyAssets, AFullDiskGetsItsSpaceBackAndKeepsTheOldFootage) {
  // The disk holds 1024 KiB. The first file takes 300 and fits; the second needs 900 more, so the
  // failure comes while it is being copied.
  const auto disk = test_support::mount_tmpfs(root_ / "disk", "1m");
  if (!disk) GTEST_SKIP() << "needs root to mount a small tmpfs";
  write("src/a.mov", std::string(300 * 1024, 'a'));
  write("src/b.mov", std::string(900 * 1024, 'b'));
  const std::string footage = (disk->path() / "F").string();
  stdfs::create_directory(footage);
  std::ofstream(footage + "/old.txt") << "old";
  const auto free_blocks = [&] {
    struct statvfs info {};
    ::statvfs(disk->path().c_str(), &info);
    return info.f_bfree;
  };
  // Taken after the old footage is in place, so equality afterwards means every block used by the
  // attempt was given back.
  const auto before = free_blocks();

  const auto result = copy_assets(disk->path().string(), footage,
                                  {{at("src/a.mov"), "", false}, {at("src/b.mov"), "", false}});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(free_blocks(), before);
  EXPECT_EQ(slurp(footage + "/old.txt"), "old");
  // The one entry left at the top of the disk is the footage folder itself.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(disk->path()), stdfs::directory_iterator()), 1);
}

TEST_F(CopyAssets, FootageThatIsAPlainFileFails) {
  write("src/a.mov", "A");
  write("out/F", "plain");
  const auto result = copy_assets(at("out"), at("out/F"), {{at("src/a.mov"), "", false}});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(slurp(at("out/F")), "plain");
}

// The link is replaced by a real folder. Following it would empty or fill a folder that belongs to
// something else.
TEST_F(CopyAssets, FootageLinkIsRemovedNotFollowed) {
  write("elsewhere/keep.txt", "keep");
  write("src/a.mov", "A");
  stdfs::create_directories(at("out"));
  stdfs::create_directory_symlink(at("elsewhere"), at("out/F"));
  const auto result = copy_assets(at("out"), at("out/F"), {{at("src/a.mov"), "", false}});
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(stdfs::is_symlink(at("out/F")));
  EXPECT_EQ(slurp(at("elsewhere/keep.txt")), "keep");
}

TEST_F(CopyAssets, RollbackIgnoresFailures) {
  write("x", "1");
  stdfs::create_directory(at("dir"));
  rollback({at("x"), at("missing"), at("dir")});
  EXPECT_FALSE(stdfs::exists(at("x")));
  // The folder is empty, so a plain remove would have deleted it. That it stays shows rollback
  // takes away files and not folders.
  EXPECT_TRUE(stdfs::exists(at("dir")));
}

}  // namespace
}  // namespace jorv::operations
