// One exchange of a collection, settled from its record in each state that a kill and the user
// can leave it in: forward at the start after a crash, back when the collection itself fails. Only
// what is the collection's own and unchanged moves or goes; everything else stays in sight.

#include "operations/collection/moves.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/temp_dir.h"
#include "operations/collection/record.h"
#include "support/fs/entry_stamp.h"
#include "support/fs/names.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kId = "0123456789abcdef";

class CollectionMovesTest : public test_support::TempDirTest {
 protected:
  CollectionMovesTest() : TempDirTest("collection-moves") {}

  static void put(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static void append(const stdfs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  }
};

enum class User { nothing, edits_place, replaces_place, edits_staged_old, removes_hidden };

TEST_F(CollectionMovesTest, OneExchangeIsSettledOnlyWhereItsEntriesAreUnchanged) {
  const struct {
    const char* name;
    Settle how;
    bool made;   // the exchange was made before the kill
    bool aside;  // made halfway without an exchange in one step: old set aside
    User user;
    const char* place;  // what the place holds afterwards
    const char* kept;   // what is shown beside it, or null
    // The file system gives neither birth times nor file handles; the collection's own process
    // settles it, or the start.
    bool proofless = false;
    bool in_session = false;
  } cases[] = {
      {"forward, not made", Settle::forward, false, false, User::nothing, "new", nullptr},
      {"forward, made", Settle::forward, true, false, User::nothing, "new", nullptr},
      {"forward, set aside", Settle::forward, false, true, User::nothing, "new", nullptr},
      {"forward, old edited in place", Settle::forward, false, false, User::edits_place, "old+edit",
       "new"},
      {"forward, old replaced by a rename", Settle::forward, false, false, User::replaces_place,
       "theirs", "new"},
      {"forward, new edited in place", Settle::forward, true, false, User::edits_place, "new+edit",
       nullptr},
      {"forward, the old one in hiding edited", Settle::forward, true, false,
       User::edits_staged_old, "new", "old+edit"},
      {"forward, hidden folder removed", Settle::forward, false, false, User::removes_hidden, "old",
       nullptr},
      {"undo, made", Settle::undo, true, false, User::nothing, "old", nullptr},
      {"undo, set aside", Settle::undo, false, true, User::nothing, "old", nullptr},
      {"undo, new edited in place", Settle::undo, true, false, User::edits_place, "new+edit",
       "old"},
      {"forward without proof, by the collection", Settle::forward, true, false, User::nothing,
       "new", nullptr, true, true},
      {"forward without proof, at the start", Settle::forward, true, false, User::nothing, "new",
       "old", true, false},
      {"undo without proof, by the collection", Settle::undo, true, false, User::nothing, "old",
       nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_);
    const stdfs::path target = root_ / "o1";
    const stdfs::path staging = target / files_staging_name(kId);
    const stdfs::path place = target / "clip.mov";
    put(place, "old");
    put(staging / "clip.mov", "new");

    CollectionRecord record;
    record.folders.push_back({staging.string(), target.string(), fs::stamp_entry(target)});
    record.moves.push_back(
        {0, "clip.mov", fs::stamp_entry(staging / "clip.mov"), fs::stamp_entry(place), {}});
    record.since = fs::now();
    record.phase = Phase::commit;
    record.in_session = c.in_session;
    if (c.proofless) {
      for (auto& stamp : {&record.moves[0].fresh, &record.moves[0].old}) {
        (*stamp)->birth.reset();
        (*stamp)->handle.clear();
      }
    }
    const MovePaths paths = move_paths(record, record.moves[0]);
    if (c.made) {
      ASSERT_EQ(fs::exchange_names(paths.from, paths.to), 0);
    }
    if (c.aside) {
      stdfs::create_directories(aside_folder(staging.string()));
      stdfs::rename(place, paths.aside);
    }
    switch (c.user) {
      case User::nothing:
        break;
      case User::edits_place:
        append(place, "+edit");
        break;
      case User::replaces_place:
        put(root_ / "theirs.tmp", "theirs");
        stdfs::rename(root_ / "theirs.tmp", place);
        break;
      case User::edits_staged_old:
        append(staging / "clip.mov", "+edit");
        break;
      case User::removes_hidden:
        stdfs::remove_all(staging);
        break;
    }

    int saved = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(settle_collection(record, kId, c.how, [&](const CollectionRecord&) { ++saved; }));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(place.string()), c.place);
    const stdfs::path kept = target / "clip.mov (kept 01234567)";
    if (c.kept != nullptr) {
      EXPECT_EQ(slurp(kept.string()), c.kept);
      EXPECT_NE(log.find("kept " + kept.string()), std::string::npos) << log;
    } else {
      EXPECT_FALSE(stdfs::exists(kept));
      EXPECT_EQ(log, "");
    }
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(aside_folder(staging.string())));
    // The record says when the removal of old entries began, before it begins.
    EXPECT_EQ(saved, c.how == Settle::forward ? 1 : 0);
  }
}

}  // namespace
}  // namespace jorv::operations
