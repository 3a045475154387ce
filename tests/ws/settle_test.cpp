// Quitting while the bridge works: it stops taking connections and requests, lets collections
// under way end and only then lets the program go. A file of its own: quitting asks every
// collection of the process to stop, for good.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>

#include "support/fs/fs.h"
#include "ws/bridge_fixture.h"

namespace jorv::ws {
namespace {

using Clock = std::chrono::steady_clock;

// Every entry below `folder` by its relative path, with the bytes of files.
std::map<std::string, std::string> tree(const stdfs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    auto bytes = entry.is_regular_file() ? fs::read_bytes(entry.path().string())
                                         : std::expected<std::string, std::string>("");
    entries[stdfs::relative(entry.path(), folder).string()] = bytes.value_or("<unreadable>");
  }
  return entries;
}

bool holds_leftover(const stdfs::path& folder) {
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".jorv-")) return true;
  }
  return false;
}

// Whether a TCP connection to the port is refused outright.
bool refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int error = errno;
  ::close(fd);
  return !connected && error == ECONNREFUSED;
}

class SettleTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The collections' records go to this test's own data directory, so that what a quit leaves
    // for the next start can be seen.
    data_ = root_.string() + "-data";
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    BridgeTest::TearDown();
    stdfs::remove_all(data_);
  }

  // The records of collections that the next start would have to settle.
  std::size_t unsettled_records() const {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : stdfs::recursive_directory_iterator(data_, ec)) {
      if (entry.path().extension() == ".record") ++count;
    }
    return count;
  }

  stdfs::path data_;

  void write(const stdfs::path& path, const std::string& bytes) const {
    stdfs::create_directories(path.parent_path());
    ASSERT_TRUE(fs::write_file(path, bytes));
  }
};

// Quit in the middle of a long collection into a footage folder and an outside folder: once the
// bridge has settled, each place holds all of its old or all of its new entries and nothing of the
// work is left, with no recovery to come; meanwhile nothing new is taken.
TEST_F(SettleTest, QuitDuringACollectionLeavesEveryPlaceWholeAndTakesNothingNew) {
  const auto out = root_ / "out";
  const auto footage = out / "Footage";
  const auto outside = root_ / "o1";
  write(footage / "old.txt", "old footage");
  write(footage / "keep" / "k.mov", "kept");
  write(outside / "x.png", "old x");
  constexpr int kFiles = 3000;
  Json assets = Json::array();
  for (int i = 0; i < kFiles; ++i) {
    const auto source = root_ / "src" / ("f" + std::to_string(i) + ".png");
    write(source, "frame " + std::to_string(i));
    assets.push_back({{"externalPath", source.string()}});
  }
  write(root_ / "src2" / "x.png", "new x");
  assets.push_back(
      {{"externalPath", (root_ / "src2" / "x.png").string()}, {"internalPath", "../../o1"}});
  const auto old_footage = tree(footage);
  const auto old_outside = tree(outside);

  auto idle = connect();
  auto collecting = connect();
  send(*collecting, Json{{"type", "copyAssets"},
                         {"prefix", "ZOMEL"},
                         {"data",
                          {{"destFolderPath", out.string()},
                           {"footageFolderPath", footage.string()},
                           {"assets", assets}}}}
                        .dump());
  // Quit once the collection has begun staging.
  const auto start = Clock::now();
  while (!holds_leftover(out) && Clock::now() - start < 60s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(holds_leftover(out)) << "the collection did not begin";
  const auto asked = Clock::now();
  auto settled =
      std::async(std::launch::async, [this, asked] { return bridge_->settle(asked + kQuitWait); });

  // New connections are refused at once, and a further request on an open one is not taken. A
  // connection made just before is closed with a report.
  ::testing::internal::CaptureStderr();
  bool refusing = false;
  for (int i = 0; i < 200 && !refusing; ++i) {
    refusing = refused(port_);
    if (!refusing) std::this_thread::sleep_for(5ms);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refusing);
  send(*idle, R"({"type":"getBounds","prefix":"QUVAD","data":{}})");
  beast::flat_buffer unanswered;
  const auto ended = within(
      idle->next_layer(), [&](auto handler) { idle->async_read(unanswered, std::move(handler)); });
  EXPECT_TRUE(ended == net::error::eof || ended == net::error::connection_reset) << ended.message();

  ASSERT_EQ(settled.wait_until(asked + kQuitWait + 5s), std::future_status::ready);
  EXPECT_TRUE(settled.get());
  EXPECT_LE(Clock::now() - asked, kQuitWait + 5s);
  // What is on disk now is what the program leaves.
  const auto now_footage = tree(footage);
  const auto now_outside = tree(outside);
  EXPECT_FALSE(holds_leftover(root_));
  EXPECT_EQ(unsettled_records(), 0u);
  const bool footage_new = now_footage != old_footage;
  if (footage_new) {
    EXPECT_EQ(now_footage.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      const auto name = "f" + std::to_string(i) + ".png";
      EXPECT_EQ(now_footage.at(name), "frame " + std::to_string(i));
    }
  }
  EXPECT_EQ(now_outside,
            footage_new ? (std::map<std::string, std::string>{{"x.png", "new x"}}) : old_outside);
  // The collection's panel is told how it ended.
  const auto answer = next_within(*collecting, 60s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(*answer)["success"], footage_new);
}

}  // namespace
}  // namespace jorv::ws
