// Undoing a collection from its record puts every old entry back, and never removes a staging
// folder that may still hold one of the user's entries, whatever happened to the places between
// the crash and the next start.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/temp_dir.h"
#include "operations/collection_moves.h"
#include "operations/collection_record.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kNew = "NEW";

class CollectionMovesTest : public test_support::TempDirTest {
 protected:
  CollectionMovesTest() : TempDirTest("collection-moves") {}

  void put(const stdfs::path& path, const char* bytes) const {
    if (bytes == nullptr) return;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// One replacing step of `o1/clip.mov`, found by the next start in each state a kill and the user
// can leave it in. `kNew` marks the collection's new entry; null means nothing stands there.
TEST_F(CollectionMovesTest, UndoRestoresTheOldEntryOrKeepsItsStagingFolder) {
  const struct {
    const char* name;
    const char* staged;
    const char* aside;
    const char* target;
    bool settled;
    const char* target_after;
  } cases[] = {
      {"exchanged", "old", nullptr, kNew, true, "old"},
      {"exchanged, then the target deleted", "old", nullptr, nullptr, true, "old"},
      {"exchanged, then the target replaced", "old", nullptr, "other", false, "other"},
      {"set aside, cut before the second rename", kNew, "old", nullptr, true, "old"},
      {"set aside and renamed, then the target replaced", nullptr, "old", "other", false, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_);
    const stdfs::path target = root_ / "o1";
    const stdfs::path staging = target / ".jorv-collecting-0123456789abcdef-files";
    const stdfs::path aside = aside_folder(staging.string());
    stdfs::create_directories(target);
    put(staging / "clip.mov", c.staged);
    put(stdfs::path(aside) / "clip.mov", c.aside);
    put(target / "clip.mov", c.target);
    // Where the new entry stands in none of the places, it has gone elsewhere.
    const auto new_at = [&]() -> stdfs::path {
      for (const auto& [bytes, path] :
           {std::pair{c.staged, staging / "clip.mov"}, std::pair{c.target, target / "clip.mov"}}) {
        if (bytes == kNew) return path;
      }
      put(root_ / "elsewhere", kNew);
      return root_ / "elsewhere";
    }();

    CollectionRecord record;
    record.committing = true;
    record.folders.push_back({staging.string(), target.string()});
    record.entries.push_back(
        {RecordEntry::Kind::replace, 0, "clip.mov", *entry_id(new_at.string())});

    EXPECT_EQ(settle_collection(record, Settle::undo), c.settled);
    EXPECT_EQ(slurp((target / "clip.mov").string()), c.target_after);
    if (c.settled) {
      EXPECT_FALSE(stdfs::exists(staging));
      EXPECT_FALSE(stdfs::exists(aside));
    } else {
      // The old entry waits where the crash left it, for the user and the next start.
      const stdfs::path kept = (c.staged != nullptr ? staging : aside) / "clip.mov";
      EXPECT_EQ(slurp(kept.string()), "old");
    }
  }
}

}  // namespace
}  // namespace jorv::operations
