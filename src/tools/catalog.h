#pragma once
// The tool catalog from the vendor's API with its local cache void.json, a tool's release list,
// and the two lookups answered from the cache alone.
//
// Thread safety: no state in memory; the cache file is read and written whole, the last writer
// wins. Callable from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "support/http/http.h"
#include "tools/records.h"

namespace jorv::tools {

// The catalog from the API below `api_base` (the build's API_BASE_URL in the program), written to
// the cache; the cached list when no reply arrives (within `limits`) or the reply carries no list.
std::expected<std::vector<Tool>, std::string> get_tools(const shell::AppHandle& app,
                                                        std::string_view api_base,
                                                        const http::JsonLimits& limits = {});

// The release list of one tool, as the service sent it.
std::expected<ReleasesResponse, std::string> get_releases(const shell::AppHandle& app,
                                                          std::string_view prefix,
                                                          std::string_view api_base,
                                                          const http::JsonLimits& limits = {});

// The name and icon of the first cached tool with this code; "Tool not found" when none has it.
std::expected<LocalToolInfo, std::string> get_local_tool_by_prefix(const shell::AppHandle& app,
                                                                   std::string_view prefix);

// The name of the first cached tool with this code, if it can serve as a single path component
// (not empty, ".", ".." and without "/" or NUL). Every failure gives no value.
std::optional<std::string> get_tool_name_by_prefix(const shell::AppHandle& app,
                                                   std::string_view prefix);

// Percent-encodes a query value: letters, digits and "-._~" stay, every other byte is %XX.
std::string encode_query_value(std::string_view value);

}  // namespace jorv::tools
