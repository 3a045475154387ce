#pragma once
// The records of the tool catalog and their JSON form: the catalog record, the release records,
// the cached-tool lookup result and the `request` records of the tools commands.
//
// The records are plain values; reading and writing go through support/json. The helpers below
// name the forms that travel: the catalog cache void.json is the pretty form of a list of Tool.
//
// Thread safety: plain values and pure functions.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json/json.h"

namespace jorv::tools {

// One of the maker's tools in the catalog. Only `prefix`, `name` and `icon` mean anything here;
// the rest is passed through unchanged.
struct Tool {
  bool purchased = false;
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  double price = 0;
  std::string version;
  std::optional<std::string> latestReleaseDate;
  std::string prefix;
};

// One release of a tool; `notes` is any JSON value (null counts as present).
struct ReleaseEntry {
  std::string version;
  nlohmann::json notes;
  bool latest = false;
  std::optional<std::string> releasedAt;
};

struct ReleasesResponse {
  std::optional<std::vector<ReleaseEntry>> data;
  std::optional<std::string> error;
};

// What the cached-tool lookup by prefix returns.
struct LocalToolInfo {
  std::string name;
  std::string icon;
};

struct GetToolsRequest {};
struct GetReleasesRequest {
  std::string prefix;
};
struct InstallFromServerRequest {
  std::string prefix;
};
struct GetLocalToolByPrefixRequest {
  std::string prefix;
};
struct CheckToolInstalledRequest {
  std::string prefix;
};
struct UninstallToolRequest {
  std::string prefix;
};

// The text of void.json (or any text holding a list of Tool).
std::expected<std::vector<Tool>, std::string> read_tools(std::string_view text);

// The `data` value of the catalog reply, already parsed: null gives no list.
std::expected<std::optional<std::vector<Tool>>, std::string> read_tools_data(
    const nlohmann::json& data);

// The whole body of the release-list reply.
std::expected<ReleasesResponse, std::string> read_releases_response(std::string_view body);

// The result of get_tools_command.
std::string write_tools_compact(const std::vector<Tool>& tools);

// The content of void.json: two-space indent, "[]" when empty, no line end at the end.
std::string write_tools_pretty(const std::vector<Tool>& tools);

}  // namespace jorv::tools

template <>
struct jorv::json::Record<jorv::tools::Tool> {
  using T = jorv::tools::Tool;
  static constexpr std::string_view name = "struct Tool";
  static constexpr std::string_view positional = "struct Tool with 9 elements";
  static constexpr auto fields = std::tuple{
      field("purchased", &T::purchased), field("id", &T::id),
      field("name", &T::name),           field("description", &T::description),
      field("icon", &T::icon),           field("price", &T::price),
      field("version", &T::version),     field("latestReleaseDate", &T::latestReleaseDate),
      field("prefix", &T::prefix)};
};

template <>
struct jorv::json::Record<jorv::tools::ReleaseEntry> {
  using T = jorv::tools::ReleaseEntry;
  static constexpr std::string_view name = "struct ReleaseEntry";
  static constexpr std::string_view positional = "struct ReleaseEntry with 4 elements";
  static constexpr auto fields =
      std::tuple{field("version", &T::version), field("notes", &T::notes),
                 field("latest", &T::latest), field("releasedAt", &T::releasedAt)};
};

template <>
struct jorv::json::Record<jorv::tools::ReleasesResponse> {
  using T = jorv::tools::ReleasesResponse;
  static constexpr std::string_view name = "struct ReleasesResponse";
  static constexpr std::string_view positional = "struct ReleasesResponse with 2 elements";
  static constexpr auto fields = std::tuple{field("data", &T::data), field("error", &T::error)};
};

template <>
struct jorv::json::Record<jorv::tools::LocalToolInfo> {
  using T = jorv::tools::LocalToolInfo;
  static constexpr std::string_view name = "struct LocalToolInfo";
  static constexpr std::string_view positional = "struct LocalToolInfo with 2 elements";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("icon", &T::icon)};
};

template <>
struct jorv::json::Record<jorv::tools::GetToolsRequest> {
  static constexpr std::string_view name = "struct GetToolsRequest";
  static constexpr std::string_view positional = "struct GetToolsRequest with 0 elements";
  static constexpr auto fields = std::tuple{};
};

// The five records that carry only a tool's code.
#define JORV_PREFIX_REQUEST_RECORD(Type)                                                    \
  template <>                                                                               \
  struct jorv::json::Record<jorv::tools::Type> {                                            \
    static constexpr std::string_view name = "struct " #Type;                               \
    static constexpr std::string_view positional = "struct " #Type " with 1 element";       \
    static constexpr auto fields = std::tuple{field("prefix", &jorv::tools::Type::prefix)}; \
  };
JORV_PREFIX_REQUEST_RECORD(GetReleasesRequest)
JORV_PREFIX_REQUEST_RECORD(InstallFromServerRequest)
JORV_PREFIX_REQUEST_RECORD(GetLocalToolByPrefixRequest)
JORV_PREFIX_REQUEST_RECORD(CheckToolInstalledRequest)
JORV_PREFIX_REQUEST_RECORD(UninstallToolRequest)
#undef JORV_PREFIX_REQUEST_RECORD
