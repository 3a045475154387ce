#include "handlers/quvad_handlers.h"

#include <cmath>

#include "handlers/args.h"
#include "operations/quvad_operations.h"

namespace jorv::handlers {
namespace {

using operations::Bounds;
using operations::Delta;

Json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Json batch_result(const Json& item, const Delta& delta) {
  const Json* index = find_arg(item, "layerIndex");
  return Json{{"delta", Json::array({finite_or_null(delta.dx), finite_or_null(delta.dy)})},
              {"layerIndex", index ? *index : Json(nullptr)}};
}

}  // namespace

std::optional<Json> handle_get_bounds(std::string type, std::string prefix, const Json& data) {
  Json reply = base_reply(type, prefix, data);
  reply["bounds"] = operations::bounds_to_json(operations::get_bounds(data));
  return reply;
}

std::optional<Json> handle_calculate_delta_for_frame_batch(std::string type, std::string,
                                                           const Json& data) {
  if (!find_arg(data, "requestId")) return std::nullopt;
  const std::string key = string_arg(data, "key");
  const double width = number_arg(data, "frameWidth");
  const double height = number_arg(data, "frameHeight");
  Json results = Json::array();
  for (const Json& item : list_arg(data, "requests")) {
    const Bounds b = operations::item_bounds(item, "points");
    const Delta delta = operations::calculate_delta_for_frame(
        key, b, width, height, number_arg(item, "frameMarginX"), number_arg(item, "frameMarginY"));
    results.push_back(batch_result(item, delta));
  }
  Json reply = base_reply(type, std::nullopt, data);
  reply["results"] = std::move(results);
  return reply;
}

std::optional<Json> handle_calculate_delta_for_selection_batch(std::string type, std::string,
                                                               const Json& data) {
  if (!find_arg(data, "requestId")) return std::nullopt;
  const std::string key = string_arg(data, "key");
  Json results = Json::array();
  for (const Json& item : list_arg(data, "requests")) {
    const Bounds b = operations::item_bounds(item, "points");
    const Bounds c = operations::item_bounds(item, "combined");
    double cx = 0.0, cy = 0.0;
    if (const Json* center = find_arg(item, "center");
        center && center->is_array() && center->size() == 2) {
      cx = operations::number_or_zero((*center)[0]);
      cy = operations::number_or_zero((*center)[1]);
    }
    const Delta delta = operations::calculate_delta_for_selection(key, b, c, cx, cy);
    results.push_back(batch_result(item, delta));
  }
  Json reply = base_reply(type, std::nullopt, data);
  reply["results"] = std::move(results);
  return reply;
}

}  // namespace jorv::handlers
