/*
 * Turns version text into numbers and identifiers, orders two versions by precedence, and writes
 * one back as text. Parsing cuts the text from its right end inwards, first build metadata, then
 * the pre-release, then the three numbers, so each step sees only what the steps before it left.
 * The ordering relies on what parsing enforces, above all that numeric identifiers carry no
 * leading zero.
 */
#include "shell/updater/version.h"

#include <charconv>

namespace jorv::shell::updater {

namespace {

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept, and an empty input gives one empty part. That is how "1.2.3-" and
// "1.2.3-rc..1" are refused: the empty part fails is_identifier.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// A numeric part: digits only, no leading zero, fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  auto invalid = [&] { return std::unexpected("invalid version \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) rest.remove_prefix(1);

  Version v;
  // The build part has to go first because it may hold hyphens: in "1.2.3+a-b" a search for '-'
  // would otherwise take "b" for a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!is_identifier(id)) return invalid();
    }
    v.build = build;
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.2.3-x-y" has the single identifier "x-y".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      // "01" is refused, while "0" and "01a" pass; compare() depends on this when it orders
      // numbers by their length.
      if (!is_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) return invalid();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = split(rest, '.');
  if (numbers.size() != 3 || !parse_number(numbers[0], v.major) ||
      !parse_number(numbers[1], v.minor) || !parse_number(numbers[2], v.patch)) {
    return invalid();
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = is_numeric(x), yn = is_numeric(y);
    // For "9" and "10" the lengths 1 and 2 decide, where plain text order would put "10" first.
    if (xn && yn) {
      // Equal-length digit strings without leading zeros order like their numbers.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: "1.0.0-rc" comes
  // before "1.0.0-rc.1".
  return a.pre.size() <=> b.pre.size();
}

std::string to_string(const Version& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace jorv::shell::updater
