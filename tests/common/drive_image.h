#pragma once
// A drive of one file system kind for one test, made in an image file on a loop device, that can
// be mounted again on another loop device as a reboot after a power loss does: ext4, xfs and btrfs
// come back with the same inode numbers, file handles and birth times under another device number;
// exFAT and NTFS (through FUSE) come back with new node ids and nothing that names an entry for
// good.
// Needs root, loop devices and the file system's tools; `make` says why when it cannot.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace jorv::test_support {

enum class DriveKind { ext4, xfs, btrfs, exfat, ntfs };

inline const char* drive_name(DriveKind kind) {
  switch (kind) {
    case DriveKind::ext4:
      return "ext4";
    case DriveKind::xfs:
      return "xfs";
    case DriveKind::btrfs:
      return "btrfs";
    case DriveKind::exfat:
      return "exFAT (FUSE)";
    case DriveKind::ntfs:
      return "NTFS (FUSE)";
  }
  return "";
}

class DriveImage {
 public:
  // The drive mounted at the new folder `at`; none, with the reason in `why`, when it cannot be.
  static std::unique_ptr<DriveImage> make(DriveKind kind, const std::filesystem::path& at,
                                          std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root for loop devices";
      return nullptr;
    }
    const Tools tools = tools_for(kind);
    if (!on_path(tools.make) || !on_path(tools.mount)) {
      why = std::string(drive_name(kind)) + " needs " + tools.make + " and " + tools.mount +
            " (scripts/bootstrap)";
      return nullptr;
    }
    std::filesystem::create_directories(at);
    std::unique_ptr<DriveImage> drive(new DriveImage(kind, at));
    // Sparse: xfs asks for 300 MB at least, and only what is written takes room.
    const std::string make = "truncate -s 320M '" + drive->image_ + "' && " + tools.make + " " +
                             tools.make_options + " '" + drive->image_ + "' >/dev/null 2>&1";
    if (!run(make) || !drive->attach_and_mount()) {
      why = std::string("the ") + drive_name(kind) + " image could not be made or mounted";
      return nullptr;
    }
    return drive;
  }

  ~DriveImage() {
    unmount();
    for (int i = 0; i < fillers_; ++i) {
      ::umount2((at_.string() + ".tmpfs" + std::to_string(i)).c_str(), MNT_DETACH);
    }
    if (!device_.empty()) run("losetup -d " + device_ + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove(image_, ec);
  }
  DriveImage(const DriveImage&) = delete;
  DriveImage& operator=(const DriveImage&) = delete;

  const std::filesystem::path& path() const { return at_; }

  // Unmounts the drive and mounts it again on another loop device, under another device number
  // than before; false when it cannot.
  bool mount_again() {
    struct stat before {};
    if (::stat(at_.c_str(), &before) != 0) return false;
    // Other tests free and take loop devices and device numbers meanwhile: a drive that comes
    // back under its old number is mounted again once more.
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (!unmount()) return false;
      // The next device is taken while the old one still holds the image, so it is another.
      const std::string old_device = device_;
      device_ = output("losetup -f --show '" + image_ + "' 2>/dev/null");
      if (device_.empty()) return false;
      run("losetup -d " + old_device + " 2>/dev/null");
      // A drive without a block device of its own (btrfs) is numbered from a pool that a tmpfs
      // then takes the freed number of.
      const std::string filler = at_.string() + ".tmpfs" + std::to_string(fillers_);
      std::filesystem::create_directories(filler);
      if (::mount("tmpfs", filler.c_str(), "tmpfs", 0, "size=1m") == 0) ++fillers_;
      if (!mount()) return false;
      struct stat after {};
      if (::stat(at_.c_str(), &after) != 0) return false;
      if (after.st_dev != before.st_dev) return true;
    }
    return false;
  }

 private:
  struct Tools {
    const char* make;
    const char* make_options;
    const char* mount;
  };
  static Tools tools_for(DriveKind kind) {
    switch (kind) {
      case DriveKind::ext4:
        return {"mkfs.ext4", "-q -F", "mount"};
      case DriveKind::xfs:
        return {"mkfs.xfs", "-q -f", "mount"};
      case DriveKind::btrfs:
        return {"mkfs.btrfs", "-q -f", "mount"};
      case DriveKind::exfat:
        return {"mkfs.exfat", "", "mount.exfat-fuse"};
      case DriveKind::ntfs:
        return {"mkfs.ntfs", "-Q -F -q", "ntfs-3g"};
    }
    return {"false", "", "false"};
  }

  DriveImage(DriveKind kind, std::filesystem::path at)
      : kind_(kind), at_(std::move(at)), image_(at_.string() + ".img") {}

  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

  static bool on_path(const std::string& tool) {
    return run("command -v " + tool + " >/dev/null 2>&1 || test -x /usr/sbin/" + tool);
  }

  static std::string output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  bool attach_and_mount() {
    device_ = output("losetup -f --show '" + image_ + "' 2>/dev/null");
    return !device_.empty() && mount();
  }

  bool mount() {
    const std::string mount = std::string("PATH=$PATH:/usr/sbin ") + tools_for(kind_).mount + " " +
                              device_ + " '" + at_.string() + "'";
    mounted_ = run(mount + " >/dev/null 2>&1");
    return mounted_;
  }

  bool unmount() {
    if (!mounted_) return true;
    // A FUSE driver writes the drive out as it unmounts; a plain unmount waits for it.
    if (::umount(at_.c_str()) != 0 && ::umount2(at_.c_str(), MNT_DETACH) != 0) return false;
    mounted_ = false;
    return true;
  }

  DriveKind kind_;
  std::filesystem::path at_;
  std::string image_;
  std::string device_;
  bool mounted_ = false;
  int fillers_ = 0;
};

}  // namespace jorv::test_support
