#include "operations/quvad_operations.h"

#include <algorithm>
#include <cstdint>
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

const char* skip_space(const char* p) {
  while (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r') ++p;
  return p;
}

// A number at `p` (a checked text, so the literal is well formed): its value, and `p` moved past
// it. Null when no number starts there.
const char* read_number(const char* p, double& out) {
  const char* start = p;
  if (*p == '-') ++p;
  if (*p < '0' || *p > '9') return nullptr;
  std::int64_t whole = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) whole = whole * 10 + (*p - '0');
  if (*p != '.' && *p != 'e' && *p != 'E' && digits <= 15) {
    // Exact as a double: no decimal conversion needed.
    out = *start == '-' ? -static_cast<double>(whole) : static_cast<double>(whole);
    return p;
  }
  while ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' ||
         *p == '-') {
    ++p;
  }
  out = json::double_of(json::ValueText{{start, static_cast<std::size_t>(p - start)}});
  return p;
}

// A point is an array of exactly two numbers; gives the place after it, or null for anything
// else.
const char* read_point(const char* p, double& x, double& y) {
  if (*p != '[') return nullptr;
  p = read_number(skip_space(p + 1), x);
  if (!p) return nullptr;
  p = skip_space(p);
  if (*p != ',') return nullptr;
  p = read_number(skip_space(p + 1), y);
  if (!p) return nullptr;
  p = skip_space(p);
  return *p == ']' ? p + 1 : nullptr;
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
  // One pass over the list's text; one malformed point empties the whole list. The text ends in
  // the list's closing bracket, which every step below stops at.
  Bounds bounds;
  const char* p = skip_space(points.text.data() + 1);
  while (*p != ']') {
    if (*p == ',') p = skip_space(p + 1);
    double x = 0, y = 0;
    p = read_point(p, x, y);
    if (!p) return {};
    bounds.left = std::min(bounds.left, x);
    bounds.right = std::max(bounds.right, x);
    bounds.top = std::min(bounds.top, y);
    bounds.bottom = std::max(bounds.bottom, y);
    p = skip_space(p);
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
