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
#include "tools/locations.h"
#include "tools/text.h"
#include "utils/api.h"

namespace jorv::tools {
namespace {

using archive::unique_fd;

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
// ends. The temporary directory is shared with other accounts and other installations, so no
// fixed name there is ours.
class WorkFolder {
 public:
  static std::expected<WorkFolder, std::string> create() {
    std::string pattern = (temp_dir() / "jorv-install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return os_error(errno);
    return WorkFolder(pattern);
  }
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() {
    if (!path_.empty()) (void)fs::remove_dir_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Sends the request for the installation file and streams its body into the work folder;
// gives the download's path and file name. The head decides first: an error report is read
// whole, and a reply without a usable file name fails before its body is waited for.
std::expected<std::pair<std::filesystem::path, std::string>, std::string> download(
    http::Request request, const std::filesystem::path& work) {
  bool report = false;
  std::optional<std::string> file_name;
  std::filesystem::path path;
  std::optional<fs::StreamFile> file;
  std::optional<std::string> open_error;
  request.on_head = [&](const http::Response& head) {
    if (is_error_report(head)) {
      report = true;
      return http::BodyUse::kRead;
    }
    file_name = file_name_from_reply(head);
    if (!file_name) return http::BodyUse::kSkip;
    path = work / *file_name;
    auto opened = fs::StreamFile::create_new(path);
    if (!opened) {
      open_error = opened.error();
      return http::BodyUse::kSkip;
    }
    file.emplace(std::move(*opened));
    return http::BodyUse::kStream;
  };
  request.on_body = [&](std::string_view piece) { return file->write(piece); };

  auto reply = http::send(request);
  if (!reply) return std::unexpected(reply.error());
  if (report) return std::unexpected(error_report_text(reply->body));
  if (!file_name) {
    return std::unexpected("Server did not provide a filename for this installation file");
  }
  if (open_error) return std::unexpected(*open_error);
  if (auto closed = file->close(); !closed) return std::unexpected(closed.error());
  return std::pair{path, *file_name};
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

// Builds a folder with `fill` in a staging folder beside `dest`, and only once it is complete
// puts it in the place of `dest`: a failure at any point leaves `dest` as it was and removes
// what was staged. Leftovers of an earlier replacement that a crash cut short go first.
template <typename Fill>
std::expected<void, std::string> replace_folder(const std::filesystem::path& dest, Fill fill) {
  fs::recover_leftovers(dest);
  if (auto checked = check_replaceable_folder(dest); !checked) return checked;
  const auto parent = dest.parent_path();
  if (auto made = fs::create_dir_all(parent); !made) return made;
  auto staging = fs::make_staging_dir(dest);
  if (!staging) return std::unexpected(staging.error());
  auto discard = [&](std::string text) {
    (void)fs::remove_dir_all(staging->path);
    return std::unexpected(std::move(text));
  };
  if (auto filled = fill(staging->path); !filled) return discard(filled.error());
  auto old = fs::swap_into_place(staging->path, dest);
  if (!old) return discard(old.error());
  if (*old) {
    // The new copy is in place: the installation has succeeded whatever happens to the old one.
    // A copy that stays is removed by the next installation or uninstallation of the tool.
    if (auto removed = fs::remove_dir_all(**old); !removed) {
      const std::string line = "install_from_server: the replaced copy stays at " +
                               (*old)->string() + ": " + removed.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return {};
}

std::expected<void, std::string> install_zxp(const shell::AppHandle& app, std::string_view prefix,
                                             const std::filesystem::path& download) {
  auto name = tool_name(app, prefix);
  if (!name) return std::unexpected(name.error());
  auto dest = get_cep_extension_path(*name);
  if (!dest) return std::unexpected(dest.error());
  return replace_folder(*dest, [&](const std::filesystem::path& staging) {
    return archive::unpack_zip(download, staging);
  });
}

std::expected<void, std::string> install_aex_kind(const shell::AppHandle& app,
                                                  std::string_view prefix,
                                                  const std::filesystem::path& download) {
  auto name = tool_name(app, prefix);
  if (!name) return std::unexpected(name.error());
  auto dest = get_plugin_install_path(*name + ".aex");
  if (!dest) return std::unexpected(dest.error());
  return install_aex(download, *dest);
}

// The first top-level entry, in listing order, whose extension is exactly "plugin".
std::expected<std::filesystem::path, std::string> find_bundle(const std::filesystem::path& dir) {
  const auto names = fs::list_folder(dir);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (file_extension(name) == "plugin") return dir / name;
  }
  return std::unexpected("No .plugin folder found in zip");
}

std::expected<void, std::string> install_zip(const shell::AppHandle& app, std::string_view prefix,
                                             const std::filesystem::path& download) {
  std::filesystem::path unpacked = download;
  unpacked += "_extracted";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return os_error(errno);
  if (auto done = archive::unpack_zip(download, unpacked); !done) return done;
  auto bundle = find_bundle(unpacked);
  if (!bundle) return std::unexpected(bundle.error());
  // Only now, so that an unknown tool code is reported after the archive was looked into.
  auto name = tool_name(app, prefix);
  if (!name) return std::unexpected(name.error());
  auto dest = get_plugin_install_path(*name + ".plugin");
  if (!dest) return std::unexpected(dest.error());
  return replace_folder(
      *dest, [&](const std::filesystem::path& staging) { return copy_dir_all(*bundle, staging); });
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
  auto work = WorkFolder::create();
  if (!work) return std::unexpected(work.error());
  auto fetched = download(std::move(request), work->path());
  if (!fetched) return std::unexpected(fetched.error());
  const auto& [path, file_name] = *fetched;

  const std::string kind = to_lower_unicode(file_extension(file_name).value_or(""));
  if (kind == "zxp") return install_zxp(app, prefix, path);
  if (kind == "aex") return install_aex_kind(app, prefix, path);
  if (kind == "zip") return install_zip(app, prefix, path);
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
