/*
 * Answers the bounds request and the two delta batches by picking arguments out of the request's
 * text, handing the geometry to `operations` and writing the reply as text. Both batches go
 * through one piece writer that walks the request list as output is asked for, and differ only in
 * the callable that works out an item's delta. The whole-reply forms build the same pieces and run
 * them to the end, so both routes give the same text.
 */
#include "handlers/quvad_handlers.h"

#include <limits>

#include "handlers/args.h"
#include "operations/quvad_operations.h"

namespace jorv::handlers {
namespace {

using operations::Bounds;
using operations::Delta;

// Non-finite edges and deltas are written as null.
void append_bounds(std::string& out, const Bounds& b) {
  // The keys are literals in ascending order, so the commas are fixed in the text and `append_key`
  // is not needed.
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

// A missing layer index still gets its member, as null, so each result has the same two keys.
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
// are asked for, so that a large batch is answered in pieces and never held whole.
template <class ItemDelta>
std::optional<ReplyPieces> batch_pieces(std::string_view type, const Arg& request_id,
                                        const Arg& requests, ItemDelta item_delta) {
  // Only a missing id stops the batch here; an id that is JSON null is a value like any other and
  // is written back.
  if (!request_id) return std::nullopt;
  // The type is copied into a string because the callable lives on after this call returns.
  // `started`, `first` and the position in `items` carry the progress from one piece to the next,
  // hence `mutable`.
  return [type = std::string(type), request_id = *request_id, items = list_arg(requests),
          item_delta = std::move(item_delta), started = false,
          first = true](std::string& out, std::size_t at_least) mutable {
    // The goal counts from what `out` already holds, so the caller may pass a buffer with text in
    // it.
    const std::size_t goal = out.size() + at_least;
    if (!started) {
      started = true;
      out += "{\"requestId\":";
      json::append_value(out, request_id);
      out += ",\"results\":[";
    }
    // The size is checked between items only, so a piece can overshoot by one result. With
    // `at_least` 20 and the id 1, the 26 bytes of the opening already meet the goal and the first
    // call writes no item. If the last item meets the goal, the closing text comes with the next
    // call.
    while (out.size() < goal) {
      if (!items.next()) {
        out += ']';
        append_text_member(out, "type", type);
        out += '}';
        return true;
      }
      // A flag is used rather than a look at the end of `out`, since a caller may pass an emptied
      // buffer for each piece.
      if (!first) out += ',';
      first = false;
      Arg layer_index;
      // The callable also fills `layer_index`, which stays empty, and so becomes null, when the
      // item has none.
      const Delta delta = item_delta(items.value(), layer_index);
      append_result(out, delta, layer_index);
    }
    return false;
  };
}

// A whole reply from its pieces.
bool drain(std::optional<ReplyPieces> pieces, const Arg& requests, std::string& reply) {
  if (!pieces) return false;
  // Room for results of the usual size, so that a large reply is not copied as it grows: a copy
  // would hold the old text and the new one at once.
  std::size_t items = 0;
  for (json::Elements e = list_arg(requests); e.next();) ++items;
  // A thousand items ask for 40,128 bytes beyond the present size; longer results merely make the
  // string grow.
  reply.reserve(reply.size() + 128 + items * 40);
  // Half the maximum is more than any reply reaches, yet leaves room for the piece writer to add
  // the present size without wrapping round.
  while (!(*pieces)(reply, std::numeric_limits<std::size_t>::max() / 2)) {
  }
  return true;
}

Arg requests_of(json::ValueText data) { return find_args<1>(data, {"requests"})[0]; }

}  // namespace

bool handle_get_bounds(std::string_view type, std::string_view prefix, json::ValueText data,
                       std::string& reply) {
  const auto [points, request_id] = find_args<2>(data, {"points", "requestId"});
  reply += "{\"bounds\":";
  // Without `points` the reply carries the default bounds rather than being refused.
  append_bounds(reply, points ? operations::points_bounds(*points) : Bounds{});
  reply += ",\"prefix\":";
  json::append_quoted(reply, prefix);
  // Here the id is optional and its member is left out when missing, unlike in the batches, which
  // need it.
  if (request_id) {
    reply += ",\"requestId\":";
    json::append_value(reply, *request_id);
  }
  reply += ",\"type\":";
  json::append_quoted(reply, type);
  reply += '}';
  return true;
}

std::optional<ReplyPieces> calculate_delta_for_frame_batch_pieces(std::string_view type,
                                                                  std::string_view,
                                                                  json::ValueText data) {
  const auto [request_id, key_arg, width_arg, height_arg, requests] =
      find_args<5>(data, {"requestId", "key", "frameWidth", "frameHeight", "requests"});
  // The key and the frame size are read once and captured by value, as the items are worked out
  // after this function has returned; the margins are read anew from each item.
  return batch_pieces(type, request_id, requests,
                      [key = string_arg(key_arg), width = number_arg(width_arg),
                       height = number_arg(height_arg)](json::ValueText item, Arg& layer_index) {
                        const auto [margin_x, margin_y, index] =
                            find_args<3>(item, {"frameMarginX", "frameMarginY", "layerIndex"});
                        layer_index = index;
                        return operations::calculate_delta_for_frame(
                            key, operations::item_bounds(item, "points"), width, height,
                            number_arg(margin_x), number_arg(margin_y));
                      });
}

std::optional<ReplyPieces> calculate_delta_for_selection_batch_pieces(std::string_view type,
                                                                      std::string_view,
                                                                      json::ValueText data) {
  const auto [request_id, key_arg, requests] = find_args<3>(data, {"requestId", "key", "requests"});
  return batch_pieces(type, request_id, requests,
                      [key = string_arg(key_arg)](json::ValueText item, Arg& layer_index) {
                        const auto [center, index] = find_args<2>(item, {"center", "layerIndex"});
                        layer_index = index;
                        // Only a pair gives a centre; any other value leaves it at the origin.
                        double cx = 0.0, cy = 0.0;
                        // For example, [3,4] gives the centre (3,4), [3] and [3,4,5] give (0,0),
                        // and ["a",4] gives (0,4), because a wrong element type reads as 0.0.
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

bool handle_calculate_delta_for_frame_batch(std::string_view type, std::string_view prefix,
                                            json::ValueText data, std::string& reply) {
  return drain(calculate_delta_for_frame_batch_pieces(type, prefix, data), requests_of(data),
               reply);
}

bool handle_calculate_delta_for_selection_batch(std::string_view type, std::string_view prefix,
                                                json::ValueText data, std::string& reply) {
  return drain(calculate_delta_for_selection_batch_pieces(type, prefix, data), requests_of(data),
               reply);
}

}  // namespace jorv::handlers
