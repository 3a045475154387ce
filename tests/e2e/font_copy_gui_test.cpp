// A panel's font copy in the real program, cut short as a user's session cuts it: killed (-9)
// while it copies many fonts, or ended by SIGTERM during a font that takes longer than the quit
// waits. The program runs under strace, which slows its writes so that the copy is long; the
// fonts folder is a tmpfs of its own, so that the bytes go by reads and writes. After the next
// start, the fonts folder holds only whole fonts and the user's own files.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/bindfs.h"
#include "common/tmpfs.h"
#include "e2e_support.h"
#include "program_fixture.h"

namespace jorv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Longer than a copy takes until the test cuts it short and the program ends.
constexpr auto kCopyLimit = 5min;

std::string font_name(int i) { return "Font" + std::to_string(i) + ".otf"; }

// The program among the children of `pid` (strace makes others for a moment), once it runs.
std::optional<pid_t> program_under(pid_t pid) {
  std::istringstream children(
      slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child = 0; children >> child;) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == JORV_STUDIO_EXE) {
      return child;
    }
  }
  return std::nullopt;
}

class FontCopyE2E : public ProgramE2E {
 protected:
  FontCopyE2E() : ProgramE2E("jorv-font-copy") {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the fonts folder's own tmpfs";
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    ASSERT_NO_FATAL_FAILURE(ProgramE2E::SetUp());
    if (IsSkipped()) return;
    disk_ = test_support::mount_tmpfs(disk(), "1g");
    ASSERT_TRUE(disk_) << "no tmpfs for the fonts folder";
    fonts_ = disk() / "Fonts";
    make_users_files();
  }

  void TearDown() override {
    view_.reset();
    disk_.reset();
    ProgramE2E::TearDown();
  }

  fs::path disk() const { return root_ / "Collected"; }
  const fs::path& fonts() const { return fonts_; }

  void make_users_files() const {
    fs::create_directories(fonts());
    for (const auto& [name, bytes] : users_files()) std::ofstream(fonts() / name) << bytes;
  }

  // Puts the fonts folder on a FUSE view of the tmpfs, which has no unnamed files, so that a copy
  // names its temporary from the start; false when bindfs cannot mount.
  bool fonts_without_unnamed_files() {
    view_ = test_support::mount_bindfs(disk() / "backing", root_ / "view");
    if (!view_) return false;
    fonts_ = root_ / "view" / "Fonts";
    make_users_files();
    return true;
  }

  static std::map<std::string, std::string> users_files() {
    return {{".Mine.otf.0123456789ab.tmp", "the user's own"}, {"notes.txt", "mine"}};
  }

  // `count` fonts of `size` bytes in the source folder, each of its own bytes.
  void make_fonts(int count, std::size_t size) {
    fs::create_directories(root_ / "src");
    for (int i = 0; i < count; ++i) {
      std::string bytes(size, static_cast<char>('a' + i % 26));
      bytes.replace(0, font_name(i).size(), font_name(i));
      std::ofstream(root_ / "src" / font_name(i), std::ios::binary) << bytes;
      sources_[font_name(i)] = std::move(bytes);
    }
  }

  std::string copy_request(int count) const {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
      list.push_back(
          {{"src", (root_ / "src" / font_name(i)).string()}, {"destName", font_name(i)}});
    }
    return json{{"type", "copyFonts"},
                {"prefix", "ZOMEL"},
                {"data", {{"fontsFolderPath", fonts().string()}, {"fonts", list}}}}
        .dump();
  }

  // What `start` started: strace or the program itself, and the program.
  struct Started {
    pid_t spawned = -1;
    pid_t program = -1;
  };

  // Starts the program, under strace that holds up each of its writes by `write_delay_us` when
  // given, and waits until its bridge listens.
  Started start(std::optional<int> write_delay_us = std::nullopt) {
    const std::string before = slurp(log());
    std::vector<std::string> args = {JORV_STUDIO_EXE};
    if (write_delay_us) {
      args.insert(args.begin(), {"strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                                 "trace=pwrite64", "-e",
                                 "inject=pwrite64:delay_enter=" + std::to_string(*write_delay_us)});
    }
    const pid_t started = spawn_job(args, log());
    EXPECT_GT(started, 0);
    if (started <= 0) return {};
    started_.push_back(started);
    std::optional<pid_t> program = started;
    if (write_delay_us) {
      EXPECT_TRUE(wait_until([&] { return (program = program_under(started)).has_value(); }, 60s));
      if (!program) return {};
    }
    const auto listening = [&] {
      return slurp(log()).substr(before.size()).find("WebSocket server running") !=
             std::string::npos;
    };
    EXPECT_TRUE(wait_until(listening, 60s)) << slurp(log());
    return {started, *program};
  }

  // Whether the program has a file open in the fonts folder: a font being written, named or not.
  bool writes_into_fonts(pid_t program) const {
    std::error_code ec;
    const std::string prefix = fonts().string() + "/";
    // Descriptors come and go while they are listed: no step of the listing may throw.
    for (fs::directory_iterator fd("/proc/" + std::to_string(program) + "/fd", ec);
         !ec && fd != fs::directory_iterator(); fd.increment(ec)) {
      std::error_code gone;
      if (fs::read_symlink(fd->path(), gone).string().starts_with(prefix)) return true;
    }
    return false;
  }

  // The fonts folder's hidden entries that are not the user's.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    const auto mine = users_files();
    for (const auto& entry : fs::directory_iterator(fonts())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") && !mine.contains(name)) found.push_back(name);
    }
    return found;
  }

  void expect_only_whole_fonts() const {
    const auto mine = users_files();
    for (const auto& entry : fs::directory_iterator(fonts())) {
      const std::string name = entry.path().filename().string();
      const std::string bytes = slurp(entry.path());
      if (mine.contains(name)) {
        EXPECT_EQ(bytes, mine.at(name));
      } else {
        ASSERT_TRUE(sources_.contains(name)) << name << " is left in the fonts folder";
        EXPECT_TRUE(bytes == sources_.at(name)) << name << " is not whole";
      }
    }
    for (const auto& [name, bytes] : mine) EXPECT_TRUE(fs::exists(fonts() / name)) << name;
  }

  std::unique_ptr<test_support::TmpfsMount> disk_;
  std::unique_ptr<test_support::BindfsMount> view_;
  fs::path fonts_;
  std::map<std::string, std::string> sources_;
};

// Killed as a logout's SIGKILL or the system's out-of-memory killer does, with some fonts copied
// and the next one half-written, in a fonts folder whose file system has no unnamed files (where
// it has them, a font being written has no name yet and a kill leaves nothing).
TEST_F(FontCopyE2E, AKilledCopyOfManyFontsLeavesOnlyWholeFontsAfterTheNextStart) {
  if (!fonts_without_unnamed_files()) GTEST_SKIP() << "bindfs cannot mount here";
  constexpr int kFonts = 40;
  make_fonts(kFonts, 4u << 20);
  const Started copying = start(5000);
  ASSERT_GT(copying.program, 0);
  auto asked =
      std::async(std::launch::async, [&] { return ask_bridge(copy_request(kFonts), kCopyLimit); });
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(fonts() / font_name(3)) && !temporaries().empty(); }, 60s));
  ASSERT_EQ(::kill(copying.program, SIGKILL), 0);
  ASSERT_TRUE(ended_within(copying.spawned, 60s));
  EXPECT_EQ(asked.get(), std::nullopt);
  ASSERT_FALSE(temporaries().empty()) << "the kill left nothing to take away";

  const Started next = start();
  ASSERT_GT(next.program, 0);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  expect_only_whole_fonts();
  ::kill(next.program, SIGTERM);
  EXPECT_EQ(ended_within(next.spawned, 60s), 0);
}

// Ended by SIGTERM in a font whose copy would take far longer than the quit waits: the panel is
// told that the copy failed, and the program ends without its temporary, unnamed (tmpfs) or named
// (a FUSE view without unnamed files) alike.
TEST_F(FontCopyE2E, ACopyEndedByTermLeavesNoTemporaryAndThePanelIsAnswered) {
  make_fonts(1, 384u << 20);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
    if (named && !fonts_without_unnamed_files()) GTEST_SKIP() << "bindfs cannot mount here";
    const Started copying = start(10000);
    ASSERT_GT(copying.program, 0);
    auto asked =
        std::async(std::launch::async, [&] { return ask_bridge(copy_request(1), kCopyLimit); });
    ASSERT_TRUE(wait_until([&] { return writes_into_fonts(copying.program); }, 60s))
        << slurp(log());
    ASSERT_EQ(::kill(copying.program, SIGTERM), 0);
    EXPECT_EQ(ended_within(copying.spawned, 60s), 0) << slurp(log());
    EXPECT_EQ(asked.get(), R"({"prefix":"ZOMEL","success":false,"type":"copyFonts"})");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});

    const Started next = start();
    ASSERT_GT(next.program, 0);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    expect_only_whole_fonts();
    EXPECT_FALSE(fs::exists(fonts() / font_name(0)));
    ::kill(next.program, SIGTERM);
    EXPECT_EQ(ended_within(next.spawned, 60s), 0);
  }
}

}  // namespace
}  // namespace jorv::e2e
