#include "tools/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "support/archive/handles.h"
#include "support/archive/zip.h"
#include "support/fs/fs.h"
#include "support/json/json.h"
#include "tools/catalog.h"
#include "tools/leftovers.h"
#include "tools/locations.h"
#include "tools/removable.h"
#include "tools/text.h"
#include "utils/api.h"

namespace jorv::tools {
namespace {

std::unexpected<std::string> os_error(int errnum) {
  return std::unexpected(fs::error_text(errnum));
}

// Header values we act on must be visible ASCII or tab, as HTTP header text is.
bool is_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// A reply whose content type names JSON is an error report, never a file.
bool is_error_report(const http::Response& head) {
  const auto type = head.header("content-type");
  return type && is_header_text(*type) && type->find("application/json") != std::string::npos;
}

// The failure an error report's body gives.
std::string error_report_text(const std::string& body) {
  const auto value = json::parse(body);
  if (!value) return http::decode_error_text(value.error());
  if (!value->is_object() || !value->contains("error")) return "No file returned";
  const auto& error = value->at("error");
  if (error.is_string()) return error.get<std::string>();
  return "Unknown error";
}

// A new folder of this installation's own below the temporary directory (0700), in which it
// downloads and unpacks; removed with everything in it when the installation ends, however it
// ends, and by the next start or installation when a crash ends it. The temporary directory is
// shared with other accounts, which may rename its entries when it lacks the sticky bit: every
// step inside goes through the folder's descriptor, never through its path.
class WorkFolder {
 public:
  static std::expected<WorkFolder, std::string> create() {
    auto dir = fs::make_private_dir(temp_dir(), kWorkFolderPrefix);
    if (!dir) return std::unexpected(dir.error());
    return WorkFolder(std::move(*dir));
  }
  WorkFolder(WorkFolder&&) noexcept = default;
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() { fs::remove_private_dir(dir_); }
  int fd() const { return dir_.fd.get(); }

 private:
  explicit WorkFolder(fs::PrivateDir dir) : dir_(std::move(dir)) {}
  fs::PrivateDir dir_;
};

// The installation file inside the work folder, open for reading.
struct Download {
  int folder_fd = -1;
  std::string name;
  fs::unique_fd fd;
};

// Unpacks the download into the open folder `dest_fd`; both go by descriptor, never by path.
std::expected<void, std::string> unpack_download(const Download& download, int dest_fd) {
  return archive::unpack_zip(download.fd.get(), dest_fd);
}

std::string bytes_text(std::uint64_t bytes) {
  return http::size_text(bytes) == std::to_string(bytes) + " bytes"
             ? http::size_text(bytes)
             : http::size_text(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string rate_text(std::uint64_t bytes) {
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Sends the request for the installation file and streams its body into the work folder. The head
// decides first: an error report is read whole, a reply without a usable file name or with a
// length larger than the free space fails before its body is waited for. The body may not run
// past its stated length, nor past `max_unsized_bytes` without one, nor fall below the average
// rate of `settings` once its grace time is over.
std::expected<Download, std::string> download(http::Request request, const WorkFolder& work,
                                              const InstallSettings& settings) {
  bool report = false;
  std::optional<std::string> file_name;
  std::optional<fs::StreamFile> file;
  std::optional<std::string> refused;
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  request.on_head = [&](const http::Response& head) {
    if (is_error_report(head)) {
      report = true;
      return http::BodyUse::kRead;
    }
    file_name = file_name_from_reply(head);
    if (!file_name) return http::BodyUse::kSkip;
    length = http::announced_length(head);
    if (length) {
      auto free = fs::free_space(work.fd());
      if (!free) {
        refused = free.error();
        return http::BodyUse::kSkip;
      }
      if (*free && *length > (*free)->bytes) {
        refused = "Not enough free space for the download: it needs " + bytes_text(*length) +
                  " and the temporary folder has " + bytes_text((*free)->bytes) + " free";
        return http::BodyUse::kSkip;
      }
    }
    // The mode a file the user makes would have: a single plug-in file is copied with it. The
    // work folder is this user's alone, so the download is no more open for that.
    auto opened = fs::StreamFile::create_new_at(work.fd(), *file_name, 0666);
    if (!opened) {
      refused = opened.error();
      return http::BodyUse::kSkip;
    }
    file.emplace(std::move(*opened));
    return http::BodyUse::kStream;
  };
  request.on_body = [&](std::string_view piece) -> std::expected<void, std::string> {
    // A body past its stated length is ended by the HTTP client itself.
    received += piece.size();
    if (!length && received > settings.max_unsized_bytes) {
      return std::unexpected("The download is larger than " +
                             bytes_text(settings.max_unsized_bytes) +
                             ", the most accepted without a stated length");
    }
    // What has arrived must keep up with the average floor once the grace time is over: a
    // trickle above the stall floor would otherwise hold the installation open for days.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto earned = std::chrono::duration<double>(
        static_cast<double>(received) / static_cast<double>(settings.min_average_bytes_per_second));
    if (elapsed > settings.average_grace + earned) {
      return std::unexpected("The download is too slow: less than " +
                             rate_text(settings.min_average_bytes_per_second) +
                             " a second arrived on average");
    }
    return file->write(piece);
  };

  auto reply = http::send(request);
  if (!reply) return std::unexpected(reply.error());
  if (report) return std::unexpected(error_report_text(reply->body));
  if (!file_name) {
    return std::unexpected("Server did not provide a filename for this installation file");
  }
  if (refused) return std::unexpected(*refused);
  if (length && received < *length) {
    return std::unexpected("The download ended after " + bytes_text(received) + " of the " +
                           bytes_text(*length) + " its server announced");
  }
  auto fd = file->finish();
  if (!fd) return std::unexpected(fd.error());
  return Download{work.fd(), *file_name, std::move(*fd)};
}

std::expected<std::string, std::string> tool_name(const shell::AppHandle& app,
                                                  std::string_view prefix) {
  auto name = get_tool_name_by_prefix(app, prefix);
  if (!name) return std::unexpected("Unknown extension prefix: " + std::string(prefix));
  return *name;
}

// Something other than a folder (or a link) at the place of a folder is not ours to replace.
std::expected<void, std::string> check_replaceable_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return os_error(ENOTDIR);
}

// Builds a folder with `fill` (given the open staging folder) in a staging folder beside `dest`,
// and only once it is complete puts it in the place of `dest`: a failure at any point leaves
// `dest` as it was and removes what was staged. Leftovers of an earlier replacement that a crash
// cut short go first.
template <typename Fill>
std::expected<void, std::string> replace_folder(const std::filesystem::path& dest, Fill fill) {
  fs::recover_leftovers(dest);
  if (auto checked = check_replaceable_folder(dest); !checked) return checked;
  if (auto checked = check_tool_removable(dest, ToolChange::update); !checked) return checked;
  const auto parent = dest.parent_path();
  if (auto made = fs::create_dir_all(parent); !made) return made;
  auto staging = fs::make_staging_dir(dest);
  if (!staging) return std::unexpected(staging.error());
  auto discard = [&](std::string text) {
    (void)fs::remove_dir_all(staging->path);
    return std::unexpected(std::move(text));
  };
  if (auto filled = fill(staging->lock.get()); !filled) return discard(filled.error());
  auto old = fs::swap_into_place(staging->path, dest);
  if (!old) return discard(old.error());
  if (*old) {
    // The new copy is in place: the installation has succeeded whatever happens to the old one.
    // A copy that stays is removed by the next start, installation or uninstallation.
    if (auto removed = fs::remove_dir_all(**old); !removed) {
      const std::string line = "install_from_server: the replaced copy stays at " +
                               (*old)->string() + ": " + removed.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return {};
}

std::expected<void, std::string> install_zxp(const shell::AppHandle& app, std::string_view prefix,
                                             const Download& download) {
  auto name = tool_name(app, prefix);
  if (!name) return std::unexpected(name.error());
  auto dest = get_cep_extension_path(*name);
  if (!dest) return std::unexpected(dest.error());
  return replace_folder(*dest, [&](int staging) { return unpack_download(download, staging); });
}

std::expected<void, std::string> install_aex_kind(const shell::AppHandle& app,
                                                  std::string_view prefix,
                                                  const Download& download) {
  auto name = tool_name(app, prefix);
  if (!name) return std::unexpected(name.error());
  auto dest = get_plugin_install_path(*name + ".aex");
  if (!dest) return std::unexpected(dest.error());
  if (auto made = fs::create_dir_all(dest->parent_path()); !made) return made;
  if (auto copied = fs::copy_open_file(download.fd.get(), *dest); !copied) {
    return std::unexpected(copied.error());
  }
  return {};
}

// The first top-level entry, in listing order, whose extension is exactly "plugin".
std::expected<std::string, std::string> find_bundle(int folder_fd) {
  const auto names = fs::list_names(folder_fd);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (file_extension(name) == "plugin") return name;
  }
  return std::unexpected("No .plugin folder found in zip");
}

std::expected<void, std::string> install_zip(const shell::AppHandle& app, std::string_view prefix,
                                             const Download& download) {
  auto unpacked = fs::create_folder_at(download.folder_fd, download.name + "_extracted", 0700);
  if (!unpacked) return std::unexpected(unpacked.error());
  if (auto done = unpack_download(download, unpacked->get()); !done) return done;
  auto bundle = find_bundle(unpacked->get());
  if (!bundle) return std::unexpected(bundle.error());
  // Only now, so that an unknown tool code is reported after the archive was looked into.
  auto name = tool_name(app, prefix);
  if (!name) return std::unexpected(name.error());
  auto dest = get_plugin_install_path(*name + ".plugin");
  if (!dest) return std::unexpected(dest.error());
  return replace_folder(*dest, [&](int staging) -> std::expected<void, std::string> {
    auto from = fs::open_folder_at(unpacked->get(), *bundle);
    if (!from) return std::unexpected(from.error());
    return fs::copy_tree_fds(from->get(), staging);
  });
}

}  // namespace

std::filesystem::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
#ifdef __APPLE__
  char buffer[1024];
  const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer) return buffer;
#endif
  return "/tmp";
}

std::optional<std::string_view> file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> file_name_from_reply(const http::Response& reply) {
  const auto value = reply.header("content-disposition");
  if (!value || !is_header_text(*value)) return std::nullopt;
  std::optional<std::string_view> found;
  std::string_view rest = *value;
  for (;;) {
    const auto semi = rest.find(';');
    const auto piece = trim_unicode(rest.substr(0, semi));
    if (piece.starts_with("filename=")) {
      found = piece;
      break;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (!found) return std::nullopt;
  std::string_view name = *found;
  while (name.starts_with("filename=")) name.remove_prefix(9);
  while (name.starts_with('"')) name.remove_prefix(1);
  while (name.ends_with('"')) name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::expected<void, std::string> install_from_server(const shell::AppHandle& app,
                                                     std::string_view prefix,
                                                     std::string_view api_base,
                                                     const InstallSettings& settings) {
  http::Request request;
  request.url = utils::api_root(api_base) +
                "/tools/installation-file?prefix=" + encode_query_value(prefix) + "&os=macos";
  request.headers.push_back(
      {"Authorization", utils::bearer_value(utils::stored_token_or_empty(app))});
  // A server that stops answering must not hold the installation open for ever.
  request.connect_timeout = settings.connect_timeout;
  request.low_speed = http::LowSpeedLimit{.time = settings.stall_time};
  // What killed installations left behind goes first, so that it cannot pile up.
  recover_tool_leftovers();
  auto work = WorkFolder::create();
  if (!work) return std::unexpected(work.error());
  auto fetched = download(std::move(request), *work, settings);
  if (!fetched) return std::unexpected(fetched.error());

  const std::string kind = to_lower_unicode(file_extension(fetched->name).value_or(""));
  if (kind == "zxp") return install_zxp(app, prefix, *fetched);
  if (kind == "aex") return install_aex_kind(app, prefix, *fetched);
  if (kind == "zip") return install_zip(app, prefix, *fetched);
  return std::unexpected("Unsupported file type: ." + kind);
}

std::expected<void, std::string> install_from_server_reported(const shell::AppHandle& app,
                                                              std::string_view prefix,
                                                              std::string_view api_base,
                                                              const InstallSettings& settings) {
  auto done = install_from_server(app, prefix, api_base, settings);
  if (!done) return std::unexpected(report_failure("install_from_server", done.error()));
  return {};
}

std::expected<void, std::string> install_aex(const std::filesystem::path& src,
                                             const std::filesystem::path& dst) {
  if (dst.has_parent_path()) {
    if (auto made = fs::create_dir_all(dst.parent_path()); !made) return made;
  }
  // Through a new file renamed into place: the old plug-in stays until the new one is whole, and
  // a link planted in its place is replaced rather than written through.
  if (auto copied = fs::copy_file(src, dst); !copied) return std::unexpected(copied.error());
  return {};
}

std::expected<void, std::string> copy_dir_all(const std::filesystem::path& src,
                                              const std::filesystem::path& dst) {
  return fs::copy_tree(src, dst);
}

std::string with_support_suffix(std::string_view message) {
  std::string out(trim_unicode_end(message));
  if (!(out.ends_with('.') || out.ends_with('!') || out.ends_with('?'))) out += '.';
  return out + " If this keeps happening, please contact support.";
}

std::string report_failure(std::string_view operation, std::string_view message) {
  const std::string line = std::string(operation) + " failed: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return with_support_suffix(message);
}

}  // namespace jorv::tools
