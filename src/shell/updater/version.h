#pragma once
// Semantic versions as update manifests give them, ordered by semantic-version precedence.
//
// Thread safety: pure values and functions.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::shell::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated pre-release identifiers ("beta", "2"); empty for a release.
  std::vector<std::string> pre;
  // Build metadata; kept for display, ignored by the ordering.
  std::string build;
};

// Parses "1.2.3", "1.2.3-rc.1", "1.2.3+build.5"; a leading "v" is accepted.
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: numbers first, then a release above any of its pre-releases, then the
// pre-release identifiers one by one (numeric below alphanumeric). Build metadata is ignored.
std::strong_ordering compare(const Version& a, const Version& b);

std::string to_string(const Version& v);

}  // namespace jorv::shell::updater
