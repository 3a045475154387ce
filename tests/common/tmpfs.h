#pragma once
// A small tmpfs mounted for one test, to fill a disk for real. Mounting needs root; callers skip
// their test when `mount_tmpfs` gives none.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace jorv::test_support {

// Unmounts when it goes out of scope.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::filesystem::path at) : at_(std::move(at)) {}
  ~TmpfsMount() { ::umount2(at_.c_str(), MNT_DETACH); }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
};

// A tmpfs of `size` ("1m") at the new folder `at`; none when not root or when it cannot be mounted.
inline std::unique_ptr<TmpfsMount> mount_tmpfs(const std::filesystem::path& at,
                                               const std::string& size) {
  if (::geteuid() != 0) return nullptr;
  std::filesystem::create_directories(at);
  const std::string options = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
  return std::make_unique<TmpfsMount>(at);
}

}  // namespace jorv::test_support
