#include <array>
#include <exception>

#include "handlers/quvad_handlers.h"
#include "handlers/zomel_handlers.h"
#include "support/json/json.h"
#include "ws/ws.h"

// A request is read like every record of the program: other keys are skipped whatever they
// hold, and a repeated `type`, `prefix` or `data` makes the text unusable.
template <>
struct jorv::json::Record<jorv::ws::GenericRequest> {
  static constexpr std::string_view name = "struct GenericRequest";
  static constexpr std::string_view positional = "struct GenericRequest with 3 elements";
  static constexpr auto fields = std::tuple{field("type", &jorv::ws::GenericRequest::type),
                                            field("prefix", &jorv::ws::GenericRequest::prefix),
                                            field("data", &jorv::ws::GenericRequest::data)};
};

namespace jorv::ws {
namespace {

struct Route {
  std::string_view prefix;
  std::string_view type;
  Handler handler;
  bool file_work;
  PieceHandler pieces = nullptr;
};

// An operation is routed only under its own tool code.
constexpr std::array kRoutes = {
    Route{"ZOMEL", "copyFonts", handlers::handle_copy_fonts, true},
    Route{"ZOMEL", "copyAssets", handlers::handle_copy_assets, true},
    Route{"ZOMEL", "writeReport", handlers::handle_write_report, true},
    Route{"QUVAD", "getBounds", handlers::handle_get_bounds, false},
    Route{"QUVAD", "calculateDeltaForFrameBatch", handlers::handle_calculate_delta_for_frame_batch,
          false, handlers::calculate_delta_for_frame_batch_pieces},
    Route{"QUVAD", "calculateDeltaForSelectionBatch",
          handlers::handle_calculate_delta_for_selection_batch, false,
          handlers::calculate_delta_for_selection_batch_pieces},
};

const Route* find_route(std::string_view prefix, std::string_view type) {
  for (const Route& route : kRoutes) {
    if (route.prefix == prefix && route.type == type) return &route;
  }
  return nullptr;
}

}  // namespace

std::optional<GenericRequest> read_request(std::string_view text) {
  // The record reader would also take the fields in order from a list; a request is an object.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  auto request = json::read<GenericRequest>(text);
  if (!request) return std::nullopt;
  return std::move(*request);
}

RoutedRequest route_request(std::string text) {
  RoutedRequest routed;
  routed.text = std::move(text);
  std::optional<GenericRequest> request;
  try {
    request = read_request(routed.text);
  } catch (const std::exception&) {
    request.reset();
  }
  // Without `data` nothing is routed, whatever the tool and the operation.
  if (!request || !request->data) return routed;
  if (const Route* route = find_route(request->prefix, request->type)) {
    routed.handler = route->handler;
    routed.file_work = route->file_work;
    routed.pieces = route->pieces;
    routed.type = route->type;
    routed.prefix = route->prefix;
    routed.data_offset = static_cast<std::size_t>(request->data->text.data() - routed.text.data());
    routed.data_size = request->data->text.size();
  }
  return routed;
}

void answer_request(const RoutedRequest& routed, std::string& out) {
  out.clear();
  // Most replies are a few hundred bytes; this spares growing the text step by step.
  out.reserve(256);
  if (routed.handler) {
    try {
      const json::ValueText data{
          std::string_view(routed.text).substr(routed.data_offset, routed.data_size)};
      if (routed.handler(routed.type, routed.prefix, data, out)) return;
    } catch (const std::exception&) {
      // Handlers report their failures inside their replies; anything else (such as a reply too
      // large for memory) is answered like an unusable request rather than left to end the
      // connection.
    }
    out.clear();
  }
  out.append(routed.text);
}

std::string answer_request(RoutedRequest routed) {
  if (!routed.handler) return std::move(routed.text);
  std::string out;
  answer_request(routed, out);
  return out;
}

std::string dispatch_request(std::string_view text) {
  return answer_request(route_request(std::string(text)));
}

}  // namespace jorv::ws
