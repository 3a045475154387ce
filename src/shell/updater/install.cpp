#include "shell/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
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

// An entry's name without the "./" that some archivers put before every name.
std::string_view entry_name(const char* name) {
  std::string_view out = name == nullptr ? std::string_view() : std::string_view(name);
  while (out.starts_with("./")) out.remove_prefix(2);
  return out;
}

// The name of the one ".app" folder at the top of the package.
std::expected<std::string, std::string> app_name_in(std::string_view package) {
  auto reader = open_tar_gz(package);
  if (!reader) return std::unexpected(reader.error());
  std::optional<std::string> app;
  archive_entry* entry;
  while (true) {
    const int rc = archive_read_next_header(reader->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(archive_error(reader->get()));
    const std::string_view name = entry_name(archive_entry_pathname(entry));
    // Anything that would reach outside the unpacking folder condemns the whole package.
    const char* link = archive_entry_hardlink(entry);
    if (!is_contained(name) || (link != nullptr && !is_contained(entry_name(link)))) {
      return std::unexpected(std::string("the update package holds a path outside its folder"));
    }
    const auto slash = name.find('/');
    const std::string_view top = name.substr(0, slash);
    const bool inside = slash != std::string_view::npos && slash + 1 < name.size();
    if (!top.ends_with(".app") || top == ".app") continue;
    if (!inside && archive_entry_filetype(entry) != AE_IFDIR) continue;
    if (app && *app != top) {
      return std::unexpected(std::string("the update package holds more than one .app"));
    }
    app = std::string(top);
  }
  if (!app) return std::unexpected(std::string("the update package holds no .app folder"));
  return *app;
}

// The part of an entry's name below the folder `app`; none for anything else.
std::optional<std::string_view> below(std::string_view name, std::string_view app) {
  if (!name.starts_with(app) || name.size() <= app.size() || name[app.size()] != '/') {
    return std::nullopt;
  }
  return name.substr(app.size() + 1);
}

// Unpacks what the package's folder `app` holds into the folder `dir` itself, which then is the
// new application, and gives `dir` the permission bits that folder has in the package.
std::expected<void, std::string> unpack_app_into(std::string_view package, std::string_view app,
                                                 const std::filesystem::path& dir, int dir_fd) {
  auto reader = open_tar_gz(package);
  if (!reader) return std::unexpected(reader.error());
  archive_write_ptr writer(archive_write_disk_new());
  if (!writer) return std::unexpected(std::string("out of memory"));
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  const std::string outside = "the update package holds a path outside its folder";
  std::optional<mode_t> app_mode;
  archive_entry* entry;
  while (true) {
    int rc = archive_read_next_header(reader->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(archive_error(reader->get()));
    const std::string_view name = entry_name(archive_entry_pathname(entry));
    if (name == app ||
        (name.size() == app.size() + 1 && name.starts_with(app) && name.back() == '/')) {
      if (archive_entry_filetype(entry) == AE_IFDIR) app_mode = archive_entry_perm(entry);
      continue;
    }
    const auto rest = below(name, app);
    if (!rest) continue;
    if (!is_contained(*rest)) return std::unexpected(outside);
    archive_entry_set_pathname(entry, (dir / std::string(*rest)).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      const auto target = below(entry_name(link), app);
      if (!target || !is_contained(*target)) return std::unexpected(outside);
      archive_entry_set_hardlink(entry, (dir / std::string(*target)).c_str());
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
  if (app_mode && ::fchmod(dir_fd, *app_mode & 07777) != 0) {
    return std::unexpected(fs::error_text(errno));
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

// ".jorv-studio.update-": the executable's working files begin so, followed by mkostemp's six
// characters.
std::string working_file_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".update-";
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new working file beside `target`, locked for as long as the returned descriptor is open, so
// that a crash's leftover (which nobody holds) can be told from an update in progress.
std::expected<fs::unique_fd, std::string> make_working_file(const std::filesystem::path& target,
                                                            std::string& path) {
  const std::string pattern =
      (parent_or_dot(target) / (working_file_prefix(target) + "XXXXXX")).string();
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = pattern;
    fs::unique_fd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(fs::error_text(errno));
    // Another start's cleanup may have taken the new file for a leftover before it was locked.
    struct stat held, named;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && same_file(held, named)) {
      return fd;
    }
  }
  return std::unexpected(fs::error_text(EEXIST));
}

// Removes the executable's working files that are this user's and that nobody holds.
void remove_stale_working_files(const std::filesystem::path& target) {
  const auto folder = parent_or_dot(target);
  const std::string prefix = working_file_prefix(target);
  auto names = fs::list_folder(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    const auto path = folder / name;
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != ::geteuid()) {
      continue;
    }
    fs::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held;
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
        !same_file(held, named)) {
      continue;
    }
    // The name may have been given to a new file since it was looked at.
    if (::lstat(path.c_str(), &named) == 0 && same_file(held, named)) ::unlink(path.c_str());
  }
}

}  // namespace

void recover_interrupted_update(const std::filesystem::path& target, InstallKind kind) {
  if (target.empty()) return;
  if (kind == InstallKind::bundle) {
    fs::recover_leftovers(target);
  } else {
    remove_stale_working_files(target);
  }
}

std::expected<void, std::string> install_executable(const std::filesystem::path& target,
                                                    std::string_view package) {
  std::string unpacked;
  if (is_gzip(package)) {
    auto file = single_file_of(package);
    if (!file) return std::unexpected(file.error());
    unpacked = std::move(*file);
    package = unpacked;
  }
  remove_stale_working_files(target);

  mode_t mode = 0755;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // Beside the target, so that the rename stays on one file system.
  std::string temp;
  auto made = make_working_file(target, temp);
  if (!made) return std::unexpected(made.error());
  fs::unique_fd fd = std::move(*made);
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(fs::error_text(err));
  };
  if (!fs::write_all(fd.get(), package)) return fail(errno);
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  // The lock is held until the file has its place: only then is it no working file.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // Its bytes are on the disk already: closing can no longer lose any.
  fd.reset();
  return sync_dir(parent_or_dot(target));
}

std::expected<void, std::string> install_bundle(const std::filesystem::path& bundle,
                                                std::string_view package) {
  if (!is_gzip(package)) {
    return std::unexpected(std::string("the update package is not a .tar.gz archive"));
  }
  fs::recover_leftovers(bundle);
  // Replacing the application removes the old one whole; what that removal would have to leave
  // (a drive mounted inside) keeps the old one as it is.
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) == 0) {
    const auto found = fs::find_unremovable(bundle);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      return std::unexpected(
          "the installed application cannot be replaced: " + (*found)->path.string() +
          ((*found)->why == fs::Obstacle::mount ? " is where a file system is mounted"
                                                : " is immutable or append-only"));
    }
  }
  auto app = app_name_in(package);
  if (!app) return std::unexpected(app.error());
  // The staging folder becomes the new application itself, so that its name is gone the moment
  // the new application has its place: a copy of the old one set aside beside it is put back by
  // a later start only while that name still stands (staging.cpp), never after the move-in. It
  // is locked while in use; a crash leaves it unlocked for the next start to remove.
  auto staging = fs::make_staging_dir(bundle);
  if (!staging) return std::unexpected(staging.error());
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      if (!dir.empty()) (void)fs::remove_dir_all(dir);
    }
  } cleanup{staging->path};

  if (auto unpacked = unpack_app_into(package, *app, staging->path, staging->lock.get());
      !unpacked) {
    return unpacked;
  }
  auto old = fs::swap_into_place(staging->path, bundle);
  if (!old) return std::unexpected(old.error());
  // Whatever stands under the staging name from now on is the old application or nobody's.
  cleanup.dir.clear();
  auto synced = sync_dir(parent_or_dot(bundle));
  if (*old) (void)fs::remove_dir_all(**old);
  return synced;
}

}  // namespace jorv::shell::updater
