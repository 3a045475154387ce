/*
 * Builds the paths of a tool's CEP extension and plug-in bundle from HOME and reads the installed
 * version out of the files there. check_tool_installed joins the pieces: the tool's code gives a
 * name, the name gives a folder, and the manifest or property list inside gives the version. Both
 * files are scanned line by line as text, not parsed as XML, so the layout of their lines matters.
 * The path functions pass on home_dir's failure, whereas the version lookup turns it into no
 * value.
 */
#include "tools/locations.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "support/fs/fs.h"
#include "tools/catalog.h"
#include "tools/text.h"

namespace jorv::tools {
namespace {

// A link whose target is gone counts as missing, and so does a path that stat cannot reach for
// another reason.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Lines end at a line feed; a carriage return before it is not part of the line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A line feed at the very end adds no
  // empty last line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // `next` equals `end` only when no line feed was found, so a last line without one keeps its
    // carriage return: "a\r\nb\r" gives "a" and "b\r".
    if (next != end && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

// In the first line holding `key` + "=", the text after `key` + "=\"" up to the next quote, the
// next such marker or the line's end.
std::optional<std::string> quoted_attribute(std::string_view text, std::string_view key) {
  const std::string bare = std::string(key) + "=";
  const std::string marker = bare + "\"";
  for (const auto line : lines_of(text)) {
    if (line.find(bare) == std::string_view::npos) continue;
    const auto at = line.find(marker);
    // The first line with the bare key settles the result: a value there that is not in double
    // quotes gives nothing, and later lines are not tried.
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = line.substr(at + marker.size());
    // With neither a quote nor a marker both searches give npos, and substr then takes the rest of
    // the line.
    const auto end = std::min(rest.find('"'), rest.find(marker));
    return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

// Bytes outside ASCII are escaped one by one, so the two bytes of "é" become \xc3\xa9 and the
// result is valid UTF-8 even when `value` is not.
std::string quoted_debug(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::optional<std::string> plist_version(const std::filesystem::path& bundle) {
  const auto text = fs::read_text_limited(bundle / "Contents" / "Info.plist", kMaxVersionFileBytes);
  if (!text) return std::nullopt;
  const auto lines = lines_of(*text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("<key>CFBundleShortVersionString</key>") == std::string_view::npos) continue;
    // The value is expected on the line after the key; a key on the last line has none.
    if (i + 1 >= lines.size()) return std::nullopt;
    const auto value = trim_unicode(lines[i + 1]);
    constexpr std::string_view open = "<string>", close = "</string>";
    if (value.size() < open.size() + close.size() || !value.starts_with(open) ||
        !value.ends_with(close)) {
      return std::nullopt;
    }
    // For "<string>1.2.0</string>" this takes 22 - 8 - 9 = 5 characters from position 8, "1.2.0".
    // An empty element gives an empty version, not a missing one.
    return std::string(value.substr(open.size(), value.size() - open.size() - close.size()));
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected("environment variable not found");
  if (!fs::is_valid_utf8(home)) {
    return std::unexpected("environment variable was not valid unicode: " + quoted_debug(home));
  }
  // Copied, since a later change to the environment may invalidate the pointer from getenv.
  return std::string(home);
}

std::expected<std::filesystem::path, std::string> cep_extensions_folder() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return std::filesystem::path(*home) / "Library" / "Application Support" / "Adobe" / "CEP" /
         "extensions";
}

std::expected<std::filesystem::path, std::string> plugin_folder() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return std::filesystem::path(*home) / "Library" / "Application Support" / "Adobe" / "Common" /
         "Plug-ins" / "7.0" / "MediaCore" / "Jorv Studio";
}

std::expected<std::filesystem::path, std::string> get_cep_extension_path(std::string_view name) {
  auto folder = cep_extensions_folder();
  if (!folder) return folder;
  return *folder / std::string(name);
}

std::expected<std::filesystem::path, std::string> get_plugin_install_path(std::string_view file) {
  auto folder = plugin_folder();
  if (!folder) return folder;
  return *folder / std::string(file);
}

std::optional<std::string> parse_manifest_bundle_version(std::string_view manifest) {
  return quoted_attribute(manifest, "ExtensionBundleVersion");
}

std::string expected_bundle_id(std::string_view name) {
  std::string id = to_lower_unicode(name);
  // Spaces are replaced one for one: "My  Tool" with two spaces ends in "my--tool".
  for (auto& c : id) {
    if (c == ' ') c = '-';
  }
  return "co.jorvstudio." + id;
}

std::optional<std::string> check_tool_installed(const shell::AppHandle& app,
                                                std::string_view prefix) {
  const auto name = get_tool_name_by_prefix(app, prefix);
  if (!name) return std::nullopt;
  // A link to an extension folder counts as the folder, while a dangling one falls through to the
  // plug-in bundle.
  if (const auto cep = get_cep_extension_path(*name); cep && exists_following_links(*cep)) {
    // The extension folder decides alone, even when it says nothing.
    const auto manifest_path = *cep / "CSXS" / "manifest.xml";
    if (!exists_following_links(manifest_path)) return std::nullopt;
    const auto manifest = fs::read_text_limited(manifest_path, kMaxVersionFileBytes);
    if (!manifest) return std::nullopt;
    const auto id = quoted_attribute(*manifest, "ExtensionBundleId");
    // The identifier must match exactly, so a different extension in a folder of the same name is
    // not reported as this tool.
    if (!id || *id != expected_bundle_id(*name)) return std::nullopt;
    return parse_manifest_bundle_version(*manifest);
  }
  const auto bundle = get_plugin_install_path(*name + ".plugin");
  if (!bundle || !exists_following_links(*bundle)) return std::nullopt;
  return plist_version(*bundle);
}

}  // namespace jorv::tools
