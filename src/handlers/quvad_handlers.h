#pragma once
// Handlers of the alignment panel's bridge requests (tool code "QUVAD"). Each takes the request's
// `type`, `prefix` and `data`, writes its reply object into `reply` and gives true, or gives false
// to have the request echoed.
//
// Thread safety: pure functions; called from bridge connection tasks.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/json.h"

namespace jorv::handlers {

// A reply written piece by piece: each call appends the next part of it to `out`, at least
// `at_least` bytes unless the reply ends first, and gives true once the reply is complete. It reads
// the request's text, which must outlive it.
using ReplyPieces = std::function<bool(std::string& out, std::size_t at_least)>;

bool handle_get_bounds(std::string_view type, std::string_view prefix, json::ValueText data,
                       std::string& reply);
bool handle_calculate_delta_for_frame_batch(std::string_view type, std::string_view prefix,
                                            json::ValueText data, std::string& reply);
bool handle_calculate_delta_for_selection_batch(std::string_view type, std::string_view prefix,
                                                json::ValueText data, std::string& reply);

// The two batches as pieces, so that a reply many times its request's size is never held whole;
// none to have the request echoed. The forms above give the same text at once.
std::optional<ReplyPieces> calculate_delta_for_frame_batch_pieces(std::string_view type,
                                                                  std::string_view prefix,
                                                                  json::ValueText data);
std::optional<ReplyPieces> calculate_delta_for_selection_batch_pieces(std::string_view type,
                                                                      std::string_view prefix,
                                                                      json::ValueText data);

}  // namespace jorv::handlers
