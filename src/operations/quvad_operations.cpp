#include "operations/quvad_operations.h"

#include <algorithm>
#include <optional>

namespace jorv::operations {
namespace {

// The value of the last `key` of an object; none when absent or not an object.
std::optional<json::ValueText> member(json::ValueText object, std::string_view key) {
  std::optional<json::ValueText> found;
  for (json::Members m(object); m.next();) {
    if (m.key() == key) found = m.value();
  }
  return found;
}

// A point is an array of exactly two numbers.
bool read_point(json::ValueText value, double& x, double& y) {
  json::Elements e(value);
  if (!e.next() || !json::is_number(e.value())) return false;
  x = json::double_of(e.value());
  if (!e.next() || !json::is_number(e.value())) return false;
  y = json::double_of(e.value());
  return !e.next();
}

}  // namespace

double number_or_zero(json::ValueText value) {
  return json::is_number(value) ? json::double_of(value) : 0.0;
}

Bounds get_bounds(json::ValueText value) {
  const auto points = member(value, "points");
  return points ? points_bounds(*points) : Bounds{};
}

Bounds points_bounds(json::ValueText points) {
  if (!json::is_array(points)) return {};
  // One malformed point empties the whole list.
  Bounds bounds;
  for (json::Elements e(points); e.next();) {
    double x = 0, y = 0;
    if (!read_point(e.value(), x, y)) return {};
    bounds.left = std::min(bounds.left, x);
    bounds.right = std::max(bounds.right, x);
    bounds.top = std::min(bounds.top, y);
    bounds.bottom = std::max(bounds.bottom, y);
  }
  return bounds;
}

Bounds item_bounds(json::ValueText item, std::string_view key) {
  const auto w = member(item, key);
  if (!w) return {};
  std::optional<json::ValueText> left, right, top, bottom;
  for (json::Members m(*w); m.next();) {
    const std::string_view k = m.key();
    if (k == "left") {
      left = m.value();
    } else if (k == "right") {
      right = m.value();
    } else if (k == "top") {
      top = m.value();
    } else if (k == "bottom") {
      bottom = m.value();
    }
  }
  if (left && right && top && bottom) {
    return {.left = number_or_zero(*left),
            .right = number_or_zero(*right),
            .top = number_or_zero(*top),
            .bottom = number_or_zero(*bottom)};
  }
  return get_bounds(*w);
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

}  // namespace jorv::operations
