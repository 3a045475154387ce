#pragma once
// Handlers of the collection panel's bridge requests (tool code "ZOMEL"). Each takes the
// request's `type`, `prefix` and `data` and returns the reply object, or nothing to have the
// request echoed. Once their required arguments are there they always reply; file failures show
// only as `success` false.
//
// Thread safety: no shared state; called from bridge connection tasks, blocking on file work.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "operations/zomel_operations.h"

namespace jorv::handlers {

std::optional<nlohmann::json> handle_copy_fonts(std::string type, std::string prefix,
                                                const nlohmann::json& data);
std::optional<nlohmann::json> handle_copy_assets(std::string type, std::string prefix,
                                                 const nlohmann::json& data);
std::optional<nlohmann::json> handle_write_report(std::string type, std::string prefix,
                                                  const nlohmann::json& data);

// Reads the report input strictly, by key or by position; none on any fault.
std::optional<operations::ReportData> read_report_data(const nlohmann::json& value);

}  // namespace jorv::handlers
