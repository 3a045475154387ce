// Which collections wait for each other, decided on the folders themselves, and what a
// collection's record keeps.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "common/temp_dir.h"
#include "operations/collection/places.h"
#include "operations/collection/record.h"
#include "support/fs/entry_stamp.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class CollectionPlacesTest : public test_support::TempDirTest {
 protected:
  CollectionPlacesTest() : TempDirTest("collection-places") {}

  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* folder : {"p/Footage/sub", "p/Other", "q", "elsewhere"}) {
      stdfs::create_directories(root_ / folder);
    }
    stdfs::create_directory_symlink(root_ / "p" / "Footage", root_ / "link");
  }

  Place footage(const std::string& rel) const { return *footage_place(at(rel)); }
  Place folder(const std::string& rel) const { return *folder_place(at(rel)); }
};

TEST_F(CollectionPlacesTest, PlacesMeetWhenOneIsOrHoldsTheOther) {
  const struct {
    const char* name;
    Place a;
    Place b;
    bool meet;
  } cases[] = {
      {"one footage folder", footage("p/Footage"), footage("p/Footage"), true},
      {"spelt with ..", footage("p/Footage"), footage("p/Other/../Footage"), true},
      {"through a link", footage("p/Footage"), folder("link"), true},
      {"an outside folder inside it", footage("p/Footage"), folder("link/sub"), true},
      {"a folder still to be made inside it", footage("p/Footage"), folder("p/Footage/new/deep"),
       true},
      {"its parent as an outside folder", footage("p/Footage"), folder("p"), true},
      {"a footage folder not made yet", footage("p/New"), footage("p/./New"), true},
      {"a sibling", footage("p/Footage"), footage("p/Other"), false},
      {"another tree", footage("p/Footage"), folder("q"), false},
      {"two outside folders apart", folder("q"), folder("elsewhere"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(places_meet(c.a, c.b), c.meet) << c.name;
    EXPECT_EQ(places_meet(c.b, c.a), c.meet) << c.name;
  }
}

// A footage folder replaced by a collection is a new folder under the same name: a collection
// that looked at it before and one that looks at it after still meet.
TEST_F(CollectionPlacesTest, AReplacedFootageFolderIsStillThePlace) {
  const Place before = footage("p/Footage");
  const Place inside_before = folder("p/Footage/sub");
  stdfs::rename(root_ / "p" / "Footage", root_ / "p" / "gone");
  stdfs::create_directories(root_ / "p" / "Footage" / "sub");
  EXPECT_TRUE(places_meet(before, footage("p/Footage")));
  EXPECT_TRUE(places_meet(before, folder("p/Footage/sub")));
  EXPECT_TRUE(places_meet(inside_before, footage("p/Footage")));
}

// Collections on separate folders go at once; one whose folders meet an earlier one's waits for it,
// in the order they came.
TEST_F(CollectionPlacesTest, TheQueueHoldsOnlyMeetingCollectionsBack) {
  PlaceQueue queue;
  auto first = queue.hold({footage("p/Footage")});
  ASSERT_TRUE(first);

  auto apart = std::async(std::launch::async, [&] { return queue.hold({footage("p/Other")}); });
  ASSERT_EQ(apart.wait_for(30s), std::future_status::ready) << "a separate folder waited";
  auto other = apart.get();

  auto meeting =
      std::async(std::launch::async, [&] { return queue.hold({folder("p/Footage/sub")}); });
  EXPECT_EQ(meeting.wait_for(200ms), std::future_status::timeout) << "ran beside the first";
  first.reset();
  ASSERT_EQ(meeting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(meeting.get());
}

TEST(CollectionRecord, EveryByteOfANameAndEveryStampComeBackAndACutRecordIsRefused) {
  CollectionRecord record;
  record.phase = Phase::clean;
  record.since = {1700000000, 123456789};
  fs::EntryStamp full;
  full.dev = 7;
  full.ino = 42;
  full.birth = fs::Timestamp{1600000000, 5};
  full.handle = "1:00ff";
  full.type = 0040000;
  full.size = 99;
  full.mtime = {1600000001, 6};
  full.ctime = {1600000002, 7};
  full.mount = 2147483695;
  full.mount_unique = true;
  full.fs_kind = 0xef53;
  fs::EntryStamp bare;  // a file system without birth times or handles
  bare.ino = 3;
  record.folders = {{"/a b/.stage%", "/a b/Footage", full}, {"/o\n1/.stage", "/o\n1", {}}};
  const std::string odd("x y%20\xff\x01\n", 10);
  record.boot = "0b5e6f1c-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
  record.moves = {{0, "", full, std::nullopt, std::vector<ListedEntry>{{odd, bare}, {"a/b", full}}},
                  {1, odd, bare, full, {}},
                  {0, "old.txt", {}, bare, std::vector<ListedEntry>{}}};
  const std::string text = encode_record(record);
  const auto back = decode_record(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->phase, Phase::clean);
  EXPECT_EQ(back->since, record.since);
  EXPECT_FALSE(back->earlier_form);
  ASSERT_EQ(back->folders.size(), 2u);
  EXPECT_EQ(back->folders[1].staging, "/o\n1/.stage");
  EXPECT_EQ(back->folders[0].target, "/a b/Footage");
  // Listings are written sorted: the round trip holds once the first listing is.
  sort_listing(*record.moves[0].listing);
  EXPECT_EQ(encode_record(*back), encode_record(record));
  ASSERT_EQ(back->moves.size(), 3u);
  EXPECT_EQ(back->moves[0].name, "");
  EXPECT_EQ(back->moves[1].name, odd);
  ASSERT_TRUE(back->moves[1].old);
  EXPECT_TRUE(fs::same_entry(*back->moves[1].old, full));
  EXPECT_FALSE(back->moves[2].fresh);
  ASSERT_TRUE(back->moves[2].old);
  EXPECT_FALSE(back->moves[2].old->birth);
  EXPECT_EQ(back->moves[2].old->handle, "");
  EXPECT_EQ(back->boot, record.boot);
  EXPECT_EQ(back->moves[1].old->mount, full.mount);
  EXPECT_TRUE(back->moves[1].old->mount_unique);
  EXPECT_EQ(back->moves[1].old->fs_kind, full.fs_kind);
  // Listings come back sorted, an empty one told from none.
  ASSERT_TRUE(back->moves[0].listing);
  ASSERT_EQ(back->moves[0].listing->size(), 2u);
  EXPECT_EQ(back->moves[0].listing->at(0).path, "a/b");
  EXPECT_NE(find_listed(*back->moves[0].listing, odd), nullptr);
  EXPECT_EQ(find_listed(*back->moves[0].listing, "a"), nullptr);
  EXPECT_FALSE(back->moves[1].listing);
  ASSERT_TRUE(back->moves[2].listing);
  EXPECT_TRUE(back->moves[2].listing->empty());

  EXPECT_FALSE(decode_record(text.substr(0, text.size() - 4)));
  // A listing shorter than its move says is no record.
  const auto cut_at = text.rfind("\nlist ");
  EXPECT_FALSE(decode_record(text.substr(0, cut_at + 1) + "end\n"));
  // The landed form's stamps, without mount or file system, are read as they were written.
  const auto without_mounts = decode_record(
      "jorv-collection 2\nphase commit\nsince 5 6\nfolder /p/.s /p/F "
      "7,42,-,-,1:00ff,16384,0,1,2,3,4\n"
      "move 0 . - 7,43,-,-,1:01ff,16384,0,1,2,3,4\nend\n");
  ASSERT_TRUE(without_mounts);
  EXPECT_TRUE(without_mounts->boot.empty());
  EXPECT_EQ(without_mounts->moves[0].old->handle, "1:01ff");
  EXPECT_FALSE(without_mounts->moves[0].listing);
  EXPECT_FALSE(decode_record("jorv-collection 2\nfolder /a /b -\nmove 3 x - -\nend\n"));
  // The earlier form's records are read for their folders alone, and marked as such.
  const auto earlier = decode_record(
      "jorv-collection 1\nphase commit\nwhole 7 42\nfolder /p/.s /p/F\nr 0 1 2 x\nend\n");
  ASSERT_TRUE(earlier);
  EXPECT_TRUE(earlier->earlier_form);
  ASSERT_EQ(earlier->folders.size(), 1u);
  EXPECT_EQ(earlier->folders[0].staging, "/p/.s");
  EXPECT_TRUE(earlier->moves.empty());
}

}  // namespace
}  // namespace jorv::operations
