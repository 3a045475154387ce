#pragma once
// Handlers of the collection panel's bridge requests (tool code "ZOMEL"). Each takes the
// request's `type`, `prefix` and `data`, writes its reply object into `reply` and gives true, or
// gives false to have the request echoed. Once their required arguments are there they always
// reply; file failures show only as `success` false.
//
// Thread safety: no shared state; called from bridge connection tasks, blocking on file work.

#include <optional>
#include <string>
#include <string_view>

#include "operations/zomel_operations.h"
#include "support/json/json.h"

namespace jorv::handlers {

bool handle_copy_fonts(std::string_view type, std::string_view prefix, json::ValueText data,
                       std::string& reply);
bool handle_copy_assets(std::string_view type, std::string_view prefix, json::ValueText data,
                        std::string& reply);
bool handle_write_report(std::string_view type, std::string_view prefix, json::ValueText data,
                         std::string& reply);

// Reads the report input strictly, by key or by position; none on any fault.
std::optional<operations::ReportData> read_report_data(json::ValueText value);

}  // namespace jorv::handlers
