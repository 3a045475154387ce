#pragma once
// Handlers of the alignment panel's bridge requests (tool code "QUVAD"). Each takes the request's
// `type`, `prefix` and `data` and returns the reply object, or nothing to have the request echoed.
//
// Thread safety: pure functions; called from bridge connection tasks.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace jorv::handlers {

std::optional<nlohmann::json> handle_get_bounds(std::string type, std::string prefix,
                                                const nlohmann::json& data);
std::optional<nlohmann::json> handle_calculate_delta_for_frame_batch(std::string type,
                                                                     std::string prefix,
                                                                     const nlohmann::json& data);
std::optional<nlohmann::json> handle_calculate_delta_for_selection_batch(
    std::string type, std::string prefix, const nlohmann::json& data);

}  // namespace jorv::handlers
