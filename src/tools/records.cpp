/*
 * Names the JSON conversions of the tools records, leaving the work to support/json, which is
 * guided by the Record specialisations in the header. Reading returns a failure as text; writing
 * returns the finished text directly.
 */
#include "tools/records.h"

namespace jorv::tools {

std::expected<std::vector<Tool>, std::string> read_tools(std::string_view text) {
  return json::read<std::vector<Tool>>(text);
}

std::expected<std::optional<std::vector<Tool>>, std::string> read_tools_data(
    const nlohmann::json& data) {
  return json::read_value<std::optional<std::vector<Tool>>>(data);
}

std::expected<ReleasesResponse, std::string> read_releases_response(std::string_view body) {
  return json::read<ReleasesResponse>(body);
}

std::string write_tools_compact(const std::vector<Tool>& tools) {
  return json::write_compact(tools);
}

std::string write_tools_pretty(const std::vector<Tool>& tools) { return json::write_pretty(tools); }

}  // namespace jorv::tools
