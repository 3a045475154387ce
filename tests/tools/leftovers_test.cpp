// The clean-up that every start runs touches only what this program left: a user's folders and
// files that merely carry names of the same form stay as they are, wherever they lie.

#include "tools/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "tool_env.h"

namespace jorv::tools {
namespace {

namespace stdfs = std::filesystem;
using testing::slurp;
using testing::spit;

// Every entry below `root` by relative path: its type and permission bits, and a file's bytes.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string entry = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) entry += slurp(e.path());
    out[stdfs::relative(e.path(), root).string()] = entry;
  }
  return out;
}

class Leftovers : public testing::ToolEnv {};

TEST_F(Leftovers, LookAlikesOfAUserSurviveTheStartUpCleanUp) {
  const auto plugins = plugin_dir();
  const auto extensions = cep_dir("Sample Tool").parent_path();
  // In the temporary directory: a folder named like an installation's work folder.
  spit(tmp_ / "jorv-install-backup" / "notes.txt", "my notes");
  ::chmod((tmp_ / "jorv-install-backup").c_str(), 0755);
  // Beside the tools: names of removals, set-aside and staging copies, and copies' temporaries.
  for (const auto& folder : {plugins, extensions}) {
    spit(folder / ".jorv-removing-0123456789abcdef-mynotes" / "notes.txt", "my notes");
    spit(folder / ".jorv-removing-0123456789abcdef-file.txt", "my file");
    spit(folder / ".jorv-old-0123456789abcdef-Mine.plugin" / "Contents" / "Info.plist", "mine");
    spit(folder / ".jorv-staging-0123456789abcdef-Mine.plugin" / "draft.txt", "draft");
    spit(folder / ".Mine.aex.0123456789ab.tmp", "my temporary");
  }
  // Even at mode 0700, a folder merely named like a work folder is the user's.
  spit(plugins / ".jorv-removing-fedcba9876543210-private" / "key", "secret");
  ::chmod((plugins / ".jorv-removing-fedcba9876543210-private").c_str(), 0700);
  const auto before_tmp = snapshot(tmp_);
  const auto before_home = snapshot(home_);

  recover_tool_leftovers();
  EXPECT_EQ(snapshot(tmp_), before_tmp);
  EXPECT_EQ(snapshot(home_), before_home);
  EXPECT_FALSE(stdfs::exists(plugins / "Mine.plugin"));
  EXPECT_FALSE(stdfs::exists(extensions / "Mine.plugin"));
}

}  // namespace
}  // namespace jorv::tools
