#include "shell/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "support/fs/fs.h"

namespace jorv::shell::updater {

namespace {

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using archive_read_ptr = std::unique_ptr<archive, ArchiveReadDeleter>;

struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using archive_write_ptr = std::unique_ptr<archive, ArchiveWriteDeleter>;

bool is_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return std::string("the update package could not be unpacked: ") +
         (text != nullptr ? text : "unknown error");
}

std::expected<archive_read_ptr, std::string> open_tar_gz(std::string_view package) {
  archive_read_ptr reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(reader.get()));
  }
  return reader;
}

// The only regular file of a .tar.gz, as an AppImage update tarball holds it.
std::expected<std::string, std::string> single_file_of(std::string_view package) {
  auto reader = open_tar_gz(package);
  if (!reader) return std::unexpected(reader.error());
  archive_entry* entry;
  while (true) {
    int rc = archive_read_next_header(reader->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(archive_error(reader->get()));
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string out;
    char buffer[64 * 1024];
    while (true) {
      la_ssize_t n = archive_read_data(reader->get(), buffer, sizeof buffer);
      if (n < 0) return std::unexpected(archive_error(reader->get()));
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  return std::unexpected(std::string("the update package holds no file"));
}

// Entry names stay inside the unpacking folder: relative, without "..".
bool is_contained(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::filesystem::path p{std::string(name)};
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

std::expected<void, std::string> unpack_into(std::string_view package,
                                             const std::filesystem::path& dir) {
  auto reader = open_tar_gz(package);
  if (!reader) return std::unexpected(reader.error());
  archive_write_ptr writer(archive_write_disk_new());
  if (!writer) return std::unexpected(std::string("out of memory"));
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_entry* entry;
  while (true) {
    int rc = archive_read_next_header(reader->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(archive_error(reader->get()));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !is_contained(name)) {
      return std::unexpected(std::string("the update package holds a path outside its folder"));
    }
    archive_entry_set_pathname(entry, (dir / name).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      if (!is_contained(link)) {
        return std::unexpected(std::string("the update package holds a path outside its folder"));
      }
      archive_entry_set_hardlink(entry, (dir / link).c_str());
    }
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(writer.get()));
    }
    const void* block;
    size_t size;
    la_int64_t offset;
    while ((rc = archive_read_data_block(reader->get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
        return std::unexpected(archive_error(writer.get()));
      }
    }
    if (rc != ARCHIVE_EOF) return std::unexpected(archive_error(reader->get()));
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(writer.get()));
  }
  return {};
}

std::expected<void, std::string> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fs::error_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return std::unexpected(fs::error_text(err));
  return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::expected<void, std::string> install_executable(const std::filesystem::path& target,
                                                    std::string_view package) {
  std::string unpacked;
  if (is_gzip(package)) {
    auto file = single_file_of(package);
    if (!file) return std::unexpected(file.error());
    unpacked = std::move(*file);
    package = unpacked;
  }

  mode_t mode = 0755;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // Beside the target, so that the rename stays on one file system.
  std::string temp =
      (parent_or_dot(target) / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fs::error_text(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(fs::error_text(err));
  };
  const char* data = package.data();
  std::size_t left = package.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fs::error_text(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fs::error_text(err));
  }
  return sync_dir(parent_or_dot(target));
}

std::expected<void, std::string> install_bundle(const std::filesystem::path& bundle,
                                                std::string_view package) {
  if (!is_gzip(package)) {
    return std::unexpected(std::string("the update package is not a .tar.gz archive"));
  }
  const std::filesystem::path parent = parent_or_dot(bundle);
  std::string staging = (parent / ".jorv-update-XXXXXX").string();
  if (::mkdtemp(staging.data()) == nullptr) return std::unexpected(fs::error_text(errno));
  // The staging folder goes in every case; after a good swap it holds the old bundle.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { (void)fs::remove_dir_all(dir); }
  } cleanup{staging};

  auto unpacked_dir = std::filesystem::path(staging) / "new";
  if (auto made = fs::create_dir_all(unpacked_dir); !made) return made;
  if (auto unpacked = unpack_into(package, unpacked_dir); !unpacked) return unpacked;

  std::optional<std::filesystem::path> app;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(unpacked_dir, ec)) {
    if (entry.is_directory() && !entry.is_symlink() && entry.path().extension() == ".app") {
      if (app) return std::unexpected(std::string("the update package holds more than one .app"));
      app = entry.path();
    }
  }
  if (ec) return std::unexpected(fs::error_text(ec));
  if (!app) return std::unexpected(std::string("the update package holds no .app folder"));

  const auto old_place = std::filesystem::path(staging) / "old";
  bool had_old = ::rename(bundle.c_str(), old_place.c_str()) == 0;
  if (!had_old && errno != ENOENT) return std::unexpected(fs::error_text(errno));
  if (::rename(app->c_str(), bundle.c_str()) != 0) {
    int err = errno;
    if (had_old) ::rename(old_place.c_str(), bundle.c_str());
    return std::unexpected(fs::error_text(err));
  }
  return sync_dir(parent);
}

}  // namespace jorv::shell::updater
