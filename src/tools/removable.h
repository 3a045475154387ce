#pragma once
// Whether an installed tool's folder can be replaced or removed whole. Both remove everything in
// the folder, and the removal never touches what it cannot take (a drive mounted inside, an
// immutable file): a tool whose folder holds such a thing is refused before anything changes, so
// that it stays installed as it was instead of half removed.
//
// Thread safety: no state in memory; callable from any thread.

#include <expected>
#include <filesystem>
#include <string>

namespace jorv::tools {

enum class ToolChange { update, uninstall };

// Fails, naming the entry, when something in the folder (or link, or file) at `place` would stay
// behind a removal of it; a missing place is no failure.
std::expected<void, std::string> check_tool_removable(const std::filesystem::path& place,
                                                      ToolChange change);

}  // namespace jorv::tools
