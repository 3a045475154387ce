#include "operations/quvad_operations.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace jorv::operations {
namespace {

nlohmann::json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

double number_or_zero(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return 0.0;
}

Bounds get_bounds(const nlohmann::json& value) {
  Bounds bounds;
  if (!value.is_object()) return bounds;
  const auto points = value.find("points");
  if (points == value.end() || !points->is_array()) return bounds;
  std::vector<std::pair<double, double>> taken;
  taken.reserve(points->size());
  for (const auto& point : *points) {
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
      return bounds;
    }
    taken.emplace_back(number_or_zero(point[0]), number_or_zero(point[1]));
  }
  for (const auto& [x, y] : taken) {
    bounds.left = std::min(bounds.left, x);
    bounds.right = std::max(bounds.right, x);
    bounds.top = std::min(bounds.top, y);
    bounds.bottom = std::max(bounds.bottom, y);
  }
  return bounds;
}

Bounds item_bounds(const nlohmann::json& item, std::string_view key) {
  if (!item.is_object()) return {};
  const auto found = item.find(key);
  if (found == item.end()) return {};
  const nlohmann::json& w = *found;
  if (w.is_object() && w.contains("left") && w.contains("right") && w.contains("top") &&
      w.contains("bottom")) {
    return {.left = number_or_zero(w.at("left")),
            .right = number_or_zero(w.at("right")),
            .top = number_or_zero(w.at("top")),
            .bottom = number_or_zero(w.at("bottom"))};
  }
  return get_bounds(w);
}

Delta calculate_delta_for_frame(std::string_view key, const Bounds& b, double width, double height,
                                double margin_x, double margin_y) {
  const auto horizontal = [&] { return margin_x + (((width - b.right) - b.left) * 0.5); };
  const auto vertical = [&] { return margin_y + (((height - b.bottom) - b.top) * 0.5); };
  if (key == "alignLeft") return {margin_x - b.left, 0.0};
  if (key == "alignRight") return {margin_x + (width - b.right), 0.0};
  if (key == "alignTop") return {0.0, margin_y - b.top};
  if (key == "alignBottom") return {0.0, margin_y + (height - b.bottom)};
  if (key == "alignHorizontally") return {horizontal(), 0.0};
  if (key == "alignVertically") return {0.0, vertical()};
  if (key == "alignCenter") return {horizontal(), vertical()};
  return {0.0, 0.0};
}

Delta calculate_delta_for_selection(std::string_view key, const Bounds& b, const Bounds& c,
                                    double center_x, double center_y) {
  if (key == "alignLeft") return {c.left - b.left, 0.0};
  if (key == "alignRight") return {c.right - b.right, 0.0};
  if (key == "alignTop") return {0.0, c.top - b.top};
  if (key == "alignBottom") return {0.0, c.bottom - b.bottom};
  if (key == "alignHorizontally") return {(((c.left + c.right) - b.left) - b.right) * 0.5, 0.0};
  if (key == "alignVertically") return {0.0, (((c.top + c.bottom) - b.top) - b.bottom) * 0.5};
  if (key == "alignCenter") {
    return {center_x - ((b.left + b.right) * 0.5), center_y - ((b.top + b.bottom) * 0.5)};
  }
  return {0.0, 0.0};
}

nlohmann::json bounds_to_json(const Bounds& b) {
  // Member by member: a braced list builds every pair as a temporary array first, which costs
  // more than the rest of a bounds request.
  nlohmann::json json(nlohmann::json::value_t::object);
  json.emplace("left", finite_or_null(b.left));
  json.emplace("right", finite_or_null(b.right));
  json.emplace("top", finite_or_null(b.top));
  json.emplace("bottom", finite_or_null(b.bottom));
  return json;
}

}  // namespace jorv::operations
