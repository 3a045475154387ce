#pragma once
// A FUSE view (bindfs) of a folder for one test: a file system that lacks what local ones have,
// as some network and FUSE file systems do (unnamed files, an exchange of two names in one step).
// Mounting needs bindfs and /dev/fuse; callers skip their test when `mount_bindfs` gives none.

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace jorv::test_support {

// Unmounts when it goes out of scope.
class BindfsMount {
 public:
  explicit BindfsMount(std::filesystem::path at) : at_(std::move(at)) {}
  ~BindfsMount() {
    if (::umount2(at_.c_str(), MNT_DETACH) != 0) {
      (void)std::system(("fusermount -u -z '" + at_.string() + "' 2>/dev/null").c_str());
    }
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
};

// `folder` seen through bindfs at the new folder `at`; none when it cannot be mounted. Both paths
// are the test's own, without quotes in them.
inline std::unique_ptr<BindfsMount> mount_bindfs(const std::filesystem::path& folder,
                                                 const std::filesystem::path& at) {
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(at);
  const std::string command =
      "bindfs '" + folder.string() + "' '" + at.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return nullptr;
  return std::make_unique<BindfsMount>(at);
}

}  // namespace jorv::test_support
