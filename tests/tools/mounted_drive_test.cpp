// A drive the user keeps mounted inside an installed tool (media on a second disk, a share, a
// bind mount): an update or an uninstallation refuses before it changes anything, names the
// mount, and leaves the drive's files, the tool and its version as they were, with nothing hidden
// beside it. On a home that can exchange two names in one step and on one that cannot (FUSE).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bindfs.h"
#include "fakes/vendor/fake_vendor.h"
#include "support/archive/zip_builder.h"
#include "tool_env.h"
#include "tools/installer.h"
#include "tools/locations.h"
#include "tools/uninstaller.h"

namespace jorv::tools {
namespace {

namespace stdfs = std::filesystem;
using ::jorv::testing::ZipBuilder;
using testing::slurp;
using testing::spit;
using testing::tree;
using Tree = std::map<std::string, std::string>;

struct Kind {
  std::string label;
  std::string prefix;
  std::string download;
  std::string top;  // the archive's folder that becomes the tool
  std::string version_file;
  std::string media;  // where the user mounts the drive, inside the tool
};

const Kind kCep{"CEP extension", "ZOMEL", "Sample.zxp", "", "CSXS/manifest.xml", "media"};
const Kind kBundle{"plug-in bundle",      "BUNDL",         "Bundle.zip", "Bundle Tool.plugin/",
                   "Contents/Info.plist", "Contents/media"};

std::string version_text(const Kind& kind, const std::string& version) {
  if (kind.prefix == kCep.prefix) {
    return "<ExtensionManifest ExtensionBundleId=\"co.jorvstudio.sample-tool\" "
           "ExtensionBundleVersion=\"" +
           version + "\">\n";
  }
  return "<plist>\n<key>CFBundleShortVersionString</key>\n<string>" + version +
         "</string>\n</plist>\n";
}

// Unmounts when it goes out of scope.
struct Mounted {
  stdfs::path at;
  ~Mounted() { ::umount2(at.c_str(), MNT_DETACH); }
};

class MountedDrive : public testing::ToolEnv {
 protected:
  void SetUp() override {
    ToolEnv::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a drive inside a tool needs root";
    write_cache({{"Sample Tool", "ZOMEL"}, {"Bundle Tool", "BUNDL"}});
    write_identity("tok");
  }
  void TearDown() override {
    drive_.reset();
    disk_.reset();
    ToolEnv::TearDown();
  }

  stdfs::path place(const Kind& kind) const {
    return kind.prefix == kCep.prefix ? cep_dir("Sample Tool")
                                      : plugin_dir() / "Bundle Tool.plugin";
  }

  void serve(const Kind& kind, const std::string& version) {
    ZipBuilder zip;
    zip.add(kind.top + kind.version_file, version_text(kind, version));
    zip.add(kind.top + "js/main.js", version);
    zip.write(root_ / "scratch.zip");
    vendor_.route("GET", "/api/v1/tools/installation-file",
                  {.headers = {{"Content-Disposition", "filename=" + kind.download}},
                   .body = slurp(root_ / "scratch.zip")});
  }

  // A tmpfs with the user's files, bind-mounted at the tool's media folder.
  bool mount_drive(const Kind& kind) {
    const auto disk = root_ / "drive";
    stdfs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    disk_ = std::make_unique<Mounted>(disk);
    spit(disk / "clip.mov", "the user's clip");
    spit(disk / "takes" / "take1.mov", "the user's take");
    const auto at = place(kind) / kind.media;
    stdfs::create_directories(at);
    if (::mount(disk.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    drive_ = std::make_unique<Mounted>(at);
    return true;
  }

  std::vector<std::string> hidden(const stdfs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }

  // Every case on the current home: both kinds of tool, updated and uninstalled.
  void run_cases() {
    for (const Kind& kind : {kCep, kBundle}) {
      for (const bool update : {true, false}) {
        SCOPED_TRACE(kind.label + (update ? ", updated" : ", uninstalled"));
        serve(kind, "2.0.0");
        const auto installed = install_from_server(app_, kind.prefix, vendor_.base_url());
        ASSERT_TRUE(installed) << installed.error();
        ASSERT_TRUE(mount_drive(kind)) << "could not mount the drive";
        const Tree before = tree(place(kind));
        ASSERT_EQ(before.at(kind.media + "/takes/take1.mov"), "the user's take");

        std::expected<void, std::string> done;
        if (update) {
          serve(kind, "3.0.0");
          done = install_from_server(app_, kind.prefix, vendor_.base_url());
        } else {
          done = uninstall_tool(app_, kind.prefix);
        }
        ASSERT_FALSE(done) << "the command reported success";
        EXPECT_NE(done.error().find((place(kind) / kind.media).string()), std::string::npos)
            << done.error();
        EXPECT_EQ(slurp(root_ / "drive" / "clip.mov"), "the user's clip");
        EXPECT_EQ(slurp(root_ / "drive" / "takes" / "take1.mov"), "the user's take");
        EXPECT_EQ(tree(place(kind)), before);
        EXPECT_EQ(check_tool_installed(app_, kind.prefix), "2.0.0");
        EXPECT_EQ(hidden(place(kind).parent_path()), std::vector<std::string>{});
        EXPECT_TRUE(stdfs::is_empty(tmp_));

        // Once the drive is unmounted, the tool goes as usual.
        drive_.reset();
        disk_.reset();
        const auto removed = uninstall_tool(app_, kind.prefix);
        EXPECT_TRUE(removed) << removed.error();
        EXPECT_FALSE(stdfs::exists(place(kind)));
      }
    }
  }

  fakes::FakeVendor vendor_;
  std::unique_ptr<Mounted> disk_;
  std::unique_ptr<Mounted> drive_;
};

TEST_F(MountedDrive, UpdateAndUninstallLeaveADriveInsideTheToolAndTheToolAsTheyWere) {
  run_cases();
}

// The tool folders on a FUSE file system (bindfs), which cannot exchange two names in one step.
class MountedDriveOnFuse : public MountedDrive {
 protected:
  void SetUp() override {
    MountedDrive::SetUp();
    if (IsSkipped()) return;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is missing (no /dev/fuse)";
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "bindfs is missing (scripts/bootstrap installs it)";
    }
    home_view_ = test_support::mount_bindfs(root_ / "backing", home_ / "Library");
    if (!home_view_) GTEST_SKIP() << "bindfs could not mount here";
  }
  void TearDown() override {
    drive_.reset();
    disk_.reset();
    home_view_.reset();
    MountedDrive::TearDown();
  }

  std::unique_ptr<test_support::BindfsMount> home_view_;
};

TEST_F(MountedDriveOnFuse, UpdateAndUninstallLeaveADriveInsideTheToolAndTheToolAsTheyWere) {
  run_cases();
}

}  // namespace
}  // namespace jorv::tools
