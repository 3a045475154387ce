#pragma once
// Geometry of the alignment panel: bounding boxes of point lists and the offsets that align a
// layer to the frame or to the selection. Plain 64-bit float arithmetic, each operation rounded on
// its own (this module is built without fused multiply-add), so results match the panel's own.
//
// Thread safety: pure functions.

#include <limits>
#include <string_view>

#include "support/json/json.h"

namespace jorv::operations {

struct Bounds {
  double left = std::numeric_limits<double>::infinity();
  double right = -std::numeric_limits<double>::infinity();
  double top = std::numeric_limits<double>::infinity();
  double bottom = -std::numeric_limits<double>::infinity();
};

struct Delta {
  double dx = 0.0;
  double dy = 0.0;
};

// The bounds of the points under the key "points" of `value`; any malformed point empties the
// whole list, giving the empty bounds.
Bounds get_bounds(json::ValueText value);

// The bounds of a list of points; the empty bounds unless it is an array of points only.
Bounds points_bounds(json::ValueText points);

// The bounds that a batch item gives under `key`: an object with all four edges, else the points
// of the value's own "points"; the empty bounds when the item has no such key.
Bounds item_bounds(json::ValueText item, std::string_view key);

Delta calculate_delta_for_frame(std::string_view key, const Bounds& b, double width, double height,
                                double margin_x, double margin_y);

Delta calculate_delta_for_selection(std::string_view key, const Bounds& b, const Bounds& c,
                                    double center_x, double center_y);

// A JSON number as a 64-bit float; any other value is 0.0.
double number_or_zero(json::ValueText value);

}  // namespace jorv::operations
