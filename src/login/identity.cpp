#include "login/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "login/data_dir.h"
#include "support/fs/fs.h"

namespace jorv::login {
namespace {

constexpr char kIdentityFile[] = "razur.json";
constexpr char kCatalogCacheFile[] = "void.json";

// Closes the descriptor when the write ends, however it ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is reported.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<UserIdentity, std::string> read_user_identity(const shell::AppHandle& app) {
  auto dir = get_jorv_studio_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / kIdentityFile;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::string("razur.json not found"));
  auto text = fs::read_text(path);
  if (!text) return std::unexpected(text.error());
  return json::read<UserIdentity>(*text);
}

std::expected<UserIdentity, std::string> read_user_identity_command(const shell::AppHandle& app) {
  return read_user_identity(app);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  // The token must never be readable by others, not even for a moment: a new file is created
  // with 0600, and an existing one is narrowed before anything is written into it.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(fs::error_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(fs::error_text(errno));
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(fs::error_text(errno));
  }
  while (!bytes.empty()) {
    ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  if (fd.close() != 0) return std::unexpected(fs::error_text(errno));
  return {};
}

std::expected<void, std::string> save_user_identity_command(
    const shell::AppHandle& app, const SaveUserIdentityRequest& request) {
  auto dir = get_jorv_studio_dir(app);
  if (!dir) return std::unexpected(dir.error());
  UserIdentity identity{.user_id = request.userId, .email = request.email, .token = request.token};
  return write_private_file(*dir / kIdentityFile, json::write_pretty(identity));
}

std::expected<void, std::string> delete_user_identity_command(const shell::AppHandle& app) {
  auto dir = get_jorv_studio_dir(app);
  if (!dir) return std::unexpected(dir.error());
  for (const char* name : {kIdentityFile, kCatalogCacheFile}) {
    auto path = *dir / name;
    struct stat info;
    // A dangling link is still removed: the name is what must go.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (auto removed = fs::remove_file(path); !removed) return std::unexpected(removed.error());
  }
  return {};
}

}  // namespace jorv::login
