#pragma once
// Handlers of the alignment panel's bridge requests (tool code "QUVAD"). Each takes the request's
// `type`, `prefix` and `data`, writes its reply object into `reply` and gives true, or gives false
// to have the request echoed.
//
// Thread safety: pure functions; called from bridge connection tasks.

#include <string>
#include <string_view>

#include "support/json/json.h"

namespace jorv::handlers {

bool handle_get_bounds(std::string_view type, std::string_view prefix, json::ValueText data,
                       std::string& reply);
bool handle_calculate_delta_for_frame_batch(std::string_view type, std::string_view prefix,
                                            json::ValueText data, std::string& reply);
bool handle_calculate_delta_for_selection_batch(std::string_view type, std::string_view prefix,
                                                json::ValueText data, std::string& reply);

}  // namespace jorv::handlers
