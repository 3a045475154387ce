#include "handlers/quvad_handlers.h"

#include "handlers/args.h"
#include "operations/quvad_operations.h"

namespace jorv::handlers {
namespace {

using operations::Bounds;
using operations::Delta;

// Non-finite edges and deltas are written as null.
void append_bounds(std::string& out, const Bounds& b) {
  out += "{\"bottom\":";
  json::append_double(out, b.bottom);
  out += ",\"left\":";
  json::append_double(out, b.left);
  out += ",\"right\":";
  json::append_double(out, b.right);
  out += ",\"top\":";
  json::append_double(out, b.top);
  out += '}';
}

void append_result(std::string& out, const Delta& delta, const Arg& layer_index) {
  out += "{\"delta\":[";
  json::append_double(out, delta.dx);
  out += ',';
  json::append_double(out, delta.dy);
  out += "],\"layerIndex\":";
  append_copy(out, layer_index);
  out += '}';
}

// Both batches: the request id is required, and the results are written item by item as they
// are computed, so that a large batch holds no more than its reply.
template <class ItemDelta>
bool answer_batch(std::string_view type, const Arg& request_id, const Arg& requests,
                  std::string& reply, ItemDelta item_delta) {
  if (!request_id) return false;
  // Room for results of the usual size, so that a large reply is not copied as it grows: a copy
  // would hold the old text and the new one at once.
  std::size_t items = 0;
  for (json::Elements e = list_arg(requests); e.next();) ++items;
  reply.reserve(reply.size() + 64 + type.size() + items * 40);
  reply += "{\"requestId\":";
  json::append_value(reply, *request_id);
  reply += ",\"results\":[";
  bool first = true;
  for (json::Elements e = list_arg(requests); e.next();) {
    if (!first) reply += ',';
    first = false;
    Arg layer_index;
    const Delta delta = item_delta(e.value(), layer_index);
    append_result(reply, delta, layer_index);
  }
  reply += ']';
  append_text_member(reply, "type", type);
  reply += '}';
  return true;
}

}  // namespace

bool handle_get_bounds(std::string_view type, std::string_view prefix, json::ValueText data,
                       std::string& reply) {
  const auto [points, request_id] = find_args<2>(data, {"points", "requestId"});
  reply += "{\"bounds\":";
  append_bounds(reply, points ? operations::points_bounds(*points) : Bounds{});
  reply += ",\"prefix\":";
  json::append_quoted(reply, prefix);
  if (request_id) {
    reply += ",\"requestId\":";
    json::append_value(reply, *request_id);
  }
  reply += ",\"type\":";
  json::append_quoted(reply, type);
  reply += '}';
  return true;
}

bool handle_calculate_delta_for_frame_batch(std::string_view type, std::string_view,
                                            json::ValueText data, std::string& reply) {
  const auto [request_id, key_arg, width_arg, height_arg, requests] =
      find_args<5>(data, {"requestId", "key", "frameWidth", "frameHeight", "requests"});
  const std::string key = string_arg(key_arg);
  const double width = number_arg(width_arg);
  const double height = number_arg(height_arg);
  return answer_batch(
      type, request_id, requests, reply, [&](json::ValueText item, Arg& layer_index) {
        const auto [margin_x, margin_y, index] =
            find_args<3>(item, {"frameMarginX", "frameMarginY", "layerIndex"});
        layer_index = index;
        return operations::calculate_delta_for_frame(key, operations::item_bounds(item, "points"),
                                                     width, height, number_arg(margin_x),
                                                     number_arg(margin_y));
      });
}

bool handle_calculate_delta_for_selection_batch(std::string_view type, std::string_view,
                                                json::ValueText data, std::string& reply) {
  const auto [request_id, key_arg, requests] = find_args<3>(data, {"requestId", "key", "requests"});
  const std::string key = string_arg(key_arg);
  return answer_batch(type, request_id, requests, reply,
                      [&](json::ValueText item, Arg& layer_index) {
                        const auto [center, index] = find_args<2>(item, {"center", "layerIndex"});
                        layer_index = index;
                        // Only a pair gives a centre; any other value leaves it at the origin.
                        double cx = 0.0, cy = 0.0;
                        json::Elements e = list_arg(center);
                        if (e.next()) {
                          const json::ValueText x = e.value();
                          if (e.next()) {
                            const json::ValueText y = e.value();
                            if (!e.next()) {
                              cx = number_arg(x);
                              cy = number_arg(y);
                            }
                          }
                        }
                        return operations::calculate_delta_for_selection(
                            key, operations::item_bounds(item, "points"),
                            operations::item_bounds(item, "combined"), cx, cy);
                      });
}

}  // namespace jorv::handlers
