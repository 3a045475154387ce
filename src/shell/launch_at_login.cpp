/*
 * Turns a program path and its arguments into a login entry and wraps the entry's file in enable,
 * disable and is_enabled calls. The text is rendered once, when the facility is built, while the
 * file's path is worked out anew on each call, so a change of HOME or XDG_CONFIG_HOME takes effect
 * and a missing home folder is reported by the call that needs it. Each format has its own
 * escaping: XML for the property list, and two layers for the Exec line of the desktop entry.
 */
#include "shell/launch_at_login.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "support/fs/fs.h"
#include "support/fs/user_dirs.h"

namespace jorv::shell {

namespace {

// Escapes in a single pass, so the "&" of an inserted entity is not escaped again: "R&D" becomes
// "R&amp;D". Other bytes, UTF-8 sequences included, pass through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted when it holds a reserved character, with the characters
// that stay special inside quotes escaped; "%" is doubled because Exec expands field codes.
std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`=";
  // An empty argument must be quoted, or it would vanish between the spaces of the line. A percent
  // sign alone needs no quotes: 50% becomes 50%%, while "50% off" is quoted for its space.
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

// The value escapes of a desktop entry string: backslash and line breaks.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string file_name(const std::string& app_name, std::string_view extension) {
  // The name becomes one path component; a separator in it would move the file elsewhere.
  std::string name = app_name;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // An empty name would leave a file called only ".desktop", and the dot names mean directories,
  // so these get an underscore: "" gives "_.desktop". A name such as "a/b" has already become
  // "a_b".
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name + std::string(extension);
}

}  // namespace

std::string launch_agent_plist(const LaunchEntry& entry) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" +
      xml_escape(entry.app_name) +
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n";
  // The program comes first and each argument has its own string element, so spaces need no
  // quoting and only XML escaping applies.
  out += "    <string>" + xml_escape(entry.executable.string()) + "</string>\n";
  for (const std::string& arg : entry.args) out += "    <string>" + xml_escape(arg) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::expected<std::filesystem::path, std::string> launch_agent_path(const std::string& app_name) {
  auto home = fs::absolute_env("HOME");
  if (!home) return std::unexpected("the home folder could not be found");
  return *home / "Library" / "LaunchAgents" / file_name(app_name, ".plist");
}

std::string xdg_autostart_entry(const LaunchEntry& entry) {
  // Quoting must come first and entry_value second, because a reader undoes them in the reverse
  // order. The argument a$b becomes "a\$b" with its quotes, and entry_value then doubles the
  // backslash to give "a\\$b" in the file.
  std::string exec = exec_argument(entry.executable.string());
  for (const std::string& arg : entry.args) exec += " " + exec_argument(arg);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         entry_value(entry.app_name) +
         "\n"
         "Comment=" +
         entry_value(entry.app_name) +
         " at login\n"
         "Exec=" +
         entry_value(exec) +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

std::expected<std::filesystem::path, std::string> xdg_autostart_path(const std::string& app_name) {
  std::optional<std::filesystem::path> config = fs::absolute_env("XDG_CONFIG_HOME");
  // HOME matters only when XDG_CONFIG_HOME gives no path, so a missing HOME is no error while the
  // other is set.
  if (!config) {
    auto home = fs::absolute_env("HOME");
    if (!home) return std::unexpected("the home folder could not be found");
    config = *home / ".config";
  }
  return *config / "autostart" / file_name(app_name, ".desktop");
}

LaunchAtLogin launch_at_login_file(
    std::function<std::expected<std::filesystem::path, std::string>()> path, std::string contents) {
  LaunchAtLogin facility;
  // The closures hold their own copies of path and contents, so the facility may outlive the
  // arguments it was built from.
  facility.enable = [path, contents]() -> std::expected<void, std::string> {
    auto file = path();
    if (!file) return std::unexpected(file.error());
    // The folder may not exist yet on a fresh account, so it is made before the file is written.
    if (auto made = fs::create_dir_all(file->parent_path()); !made) return made;
    return fs::write_file(*file, contents);
  };
  facility.disable = [path]() -> std::expected<void, std::string> {
    auto file = path();
    if (!file) return std::unexpected(file.error());
    struct stat info {};
    // A missing file counts as already disabled, which makes a repeated call succeed. lstat looks
    // at the link itself, so a symbolic link whose target is gone is still removed.
    if (::lstat(file->c_str(), &info) != 0 && errno == ENOENT) return {};
    return fs::remove_file(*file);
  };
  facility.is_enabled = [path]() -> std::expected<bool, std::string> {
    auto file = path();
    if (!file) return std::unexpected(file.error());
    struct stat info {};
    if (::stat(file->c_str(), &info) == 0) return true;
    // ENOTDIR means that a parent in the path is not a directory, so the entry cannot exist. Other
    // errors, such as a denied search, leave the answer unknown and are returned. stat follows
    // links, so a dangling one reads as disabled.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(fs::error_text(errno));
  };
  return facility;
}

LaunchAtLogin platform_launch_at_login(const LaunchEntry& entry) {
#if defined(__APPLE__)
  // Captured by value, since the closure runs after the caller's entry may be gone.
  std::string name = entry.app_name;
  return launch_at_login_file([name] { return launch_agent_path(name); },
                              launch_agent_plist(entry));
#else
  std::string name = entry.app_name;
  return launch_at_login_file([name] { return xdg_autostart_path(name); },
                              xdg_autostart_entry(entry));
#endif
}

std::filesystem::path current_executable() {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // An empty path tells the caller that the link could not be read; the error_code overload keeps
  // this from throwing.
  if (ec) return {};
  // An executable replaced by an update shows as "<path> (deleted)"; the path names the new file.
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/app (deleted)" is cut by the suffix's 10 characters to "/opt/app".
  if (self.ends_with(kDeleted)) self.resize(self.size() - kDeleted.size());
  return self;
}

}  // namespace jorv::shell
