#include <array>
#include <exception>

#include "handlers/quvad_handlers.h"
#include "handlers/zomel_handlers.h"
#include "support/json/json.h"
#include "ws/ws.h"

namespace jorv::ws {
namespace {

using Json = nlohmann::json;

struct Route {
  std::string_view prefix;
  std::string_view type;
  Handler handler;
  bool file_work;
};

// An operation is routed only under its own tool code.
constexpr std::array kRoutes = {
    Route{"ZOMEL", "copyFonts", handlers::handle_copy_fonts, true},
    Route{"ZOMEL", "copyAssets", handlers::handle_copy_assets, true},
    Route{"ZOMEL", "writeReport", handlers::handle_write_report, true},
    Route{"QUVAD", "getBounds", handlers::handle_get_bounds, false},
    Route{"QUVAD", "calculateDeltaForFrameBatch", handlers::handle_calculate_delta_for_frame_batch,
          false},
    Route{"QUVAD", "calculateDeltaForSelectionBatch",
          handlers::handle_calculate_delta_for_selection_batch, false},
};

const Route* find_route(std::string_view prefix, std::string_view type) {
  for (const Route& route : kRoutes) {
    if (route.prefix == prefix && route.type == type) return &route;
  }
  return nullptr;
}

// Replies are copied and written by recursion, so a request nested without bound could exhaust a
// worker's stack and end the whole program. Deeper nesting than a JSON reader's usual limit makes
// a request unusable instead.
constexpr int kMaxNesting = 128;

bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<GenericRequest> read_request(std::string_view text) {
  if (nests_too_deep(text)) return std::nullopt;
  // The JSON reader skips a leading byte-order mark, but only white space may precede a request.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The JSON reader takes a NUL for the end of the text and would ignore whatever follows it. No
  // valid JSON holds a raw NUL, not even inside a string, so any NUL makes the text unusable.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The request's own keys may appear once each; inside `data` a repeated key keeps its last value,
  // so duplicates are looked for only among the top-level keys.
  bool duplicate = false;
  bool seen_type = false, seen_prefix = false, seen_data = false;
  const auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool* seen = key == "type"     ? &seen_type
                   : key == "prefix" ? &seen_prefix
                   : key == "data"   ? &seen_data
                                     : nullptr;
      if (seen) {
        duplicate = duplicate || *seen;
        *seen = true;
      }
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;

  const auto type = value.find("type");
  const auto prefix = value.find("prefix");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  if (prefix == value.end() || !prefix->is_string()) return std::nullopt;
  GenericRequest request{
      .type = type->get<std::string>(), .prefix = prefix->get<std::string>(), .data = std::nullopt};
  if (const auto data = value.find("data"); data != value.end() && !data->is_null()) {
    request.data = std::move(*data);
  }
  return request;
}

RoutedRequest route_request(std::string text) {
  RoutedRequest routed;
  routed.text = std::move(text);
  try {
    routed.request = read_request(routed.text);
  } catch (const std::exception&) {
    routed.request.reset();
  }
  // Without `data` nothing is routed, whatever the tool and the operation.
  if (!routed.request || !routed.request->data) return routed;
  if (const Route* route = find_route(routed.request->prefix, routed.request->type)) {
    routed.handler = route->handler;
    routed.file_work = route->file_work;
  }
  return routed;
}

std::string answer_request(RoutedRequest routed) {
  if (!routed.handler) return std::move(routed.text);
  try {
    const auto reply =
        routed.handler(routed.request->type, routed.request->prefix, *routed.request->data);
    if (!reply) return std::move(routed.text);
    return json::write_compact(*reply);
  } catch (const std::exception&) {
    // Handlers report their failures inside their replies; anything else is answered like an
    // unusable request rather than left to end the connection.
    return std::move(routed.text);
  }
}

std::string dispatch_request(std::string_view text) {
  return answer_request(route_request(std::string(text)));
}

}  // namespace jorv::ws
