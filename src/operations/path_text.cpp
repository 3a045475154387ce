/*
 * Takes paths apart and puts them together as text alone, without asking the file system, so ".."
 * stays a component and links are not followed. The last name and the parent are both read from
 * the one component list, and so agree on doubled slashes and inner "." parts. Joining works on
 * the raw text and tidies nothing. The UTF-8 repair also serves the NUL check, whose error text
 * quotes bytes that may be malformed.
 */
#include "operations/path_text.h"

#include <cstdint>

namespace jorv::operations {

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  const bool absolute = path.starts_with('/');
  if (absolute) parts.emplace_back("/");
  std::size_t pos = 0;
  // The end of the text closes the last part; `pos` then becomes size + 1, which ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    // A leading "." of a relative path is kept: "./a" is relative to the working folder.
    const bool leading_dot = part == "." && !absolute && parts.empty() && pos == 0;
    if (!part.empty() && (part != "." || leading_dot)) parts.emplace_back(part);
    pos = end + 1;
  }
  return parts;
}

std::expected<void, std::string> check_no_nul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return std::unexpected("the path holds a NUL character: " +
                         to_utf8_lossy(path.substr(0, path.find('\0'))) + "\\0...");
}

std::optional<std::string> file_name(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

bool is_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Rebuilt from the components, so "/a//b/" gives "/a" and "/a" gives "/"; a final ".." is dropped
// like a name, so "a/.." gives "a".
std::optional<std::string> parent_path(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || parts.back() == "/") return std::nullopt;
  parts.pop_back();
  const bool absolute = !parts.empty() && parts.front() == "/";
  std::string out(absolute ? 1 : 0, '/');
  for (std::size_t i = absolute ? 1 : 0; i < parts.size(); ++i) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view tail) {
  // An empty base adds no "/", which would turn a relative tail into an absolute path.
  if (tail.starts_with('/') || base.empty()) return std::string(tail);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += tail;
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&bytes](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < bytes.size()) {
    const std::uint8_t lead = byte(i);
    std::size_t need = 0;
    // Bounds of the second byte; the narrowed ones below shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Replace the longest prefix of a valid sequence by one U+FFFD, as the usual decoders do.
    std::size_t taken = 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k) {
      const std::size_t at = i + 1 + k;
      const std::uint8_t first_lo = k == 0 ? lo : 0x80, first_hi = k == 0 ? hi : 0xBF;
      if (at >= bytes.size() || byte(at) < first_lo || byte(at) > first_hi) {
        ok = false;
        break;
      }
      ++taken;
    }
    if (ok) {
      out.append(bytes.substr(i, taken));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The byte that broke a sequence is not counted in `taken` and is read again as a lead: E2 82
    // 41 gives one U+FFFD, then "A".
    i += taken;
  }
  return out;
}

}  // namespace jorv::operations
