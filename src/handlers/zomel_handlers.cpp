#include "handlers/zomel_handlers.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "handlers/args.h"
#include "operations/path_text.h"

namespace jorv::handlers {
namespace {

using namespace operations;

Json path_list(const std::vector<std::string>& paths) {
  Json list = Json::array();
  for (const std::string& path : paths) list.push_back(to_utf8_lossy(path));
  return list;
}

// ----- Strict reading of the report records -----

// A record given either as an object (fields by key) or as an array holding exactly one element
// per field (fields by position).
class RecordView {
 public:
  static std::optional<RecordView> open(const Json& value, std::size_t fields) {
    if (value.is_object()) return RecordView(value, false);
    if (value.is_array() && value.size() == fields) return RecordView(value, true);
    return std::nullopt;
  }

  // The field's value; null when an object lacks the key.
  const Json* get(std::size_t index, std::string_view key) const {
    if (positional_) return &(*value_)[index];
    const auto found = value_->find(key);
    return found == value_->end() ? nullptr : &*found;
  }

 private:
  RecordView(const Json& value, bool positional) : value_(&value), positional_(positional) {}
  const Json* value_;
  bool positional_;
};

bool read(const Json* v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read(const Json* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!read(v, text)) return false;
  out = std::move(text);
  return true;
}

bool read(const Json* v, bool& out) {
  if (!v || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// Integer literals without fraction or exponent parse as integers; "5.0" and "5e0" do not.
bool non_negative_integer(const Json* v) {
  if (!v || !v->is_number_integer()) return false;
  return v->is_number_unsigned() || v->get<std::int64_t>() >= 0;
}

bool read(const Json* v, std::uint64_t& out) {
  if (!non_negative_integer(v)) return false;
  out = v->get<std::uint64_t>();
  return true;
}

bool read(const Json* v, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!read(v, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool read(const Json* v, ReportComposition& out);
bool read(const Json* v, ReportRenderers& out);
bool read(const Json* v, ReportEffect& out);
bool read(const Json* v, ReportFont& out);
bool read(const Json* v, ReportFile& out);

template <class T>
bool read(const Json* v, std::vector<T>& out) {
  if (!v || !v->is_array()) return false;
  out.clear();
  out.reserve(v->size());
  for (const Json& element : *v) {
    T item{};
    if (!read(&element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

bool read(const Json* v, ReportComposition& out) {
  const auto r = v ? RecordView::open(*v, 2) : std::nullopt;
  return r && read(r->get(0, "name"), out.name) && read(r->get(1, "isMaster"), out.is_master);
}

bool read(const Json* v, ReportRenderers& out) {
  const auto r = v ? RecordView::open(*v, 3) : std::nullopt;
  return r && read(r->get(0, "advanced3D"), out.advanced_3d) &&
         read(r->get(1, "classic3D"), out.classic_3d) && read(r->get(2, "cinema4D"), out.cinema_4d);
}

bool read(const Json* v, ReportEffect& out) {
  const auto r = v ? RecordView::open(*v, 4) : std::nullopt;
  return r && read(r->get(0, "matchName"), out.match_name) &&
         read(r->get(1, "displayName"), out.display_name) &&
         read(r->get(2, "timesUsed"), out.times_used) && read(r->get(3, "usedIn"), out.used_in);
}

bool read(const Json* v, ReportFont& out) {
  const auto r = v ? RecordView::open(*v, 5) : std::nullopt;
  return r && read(r->get(0, "name"), out.name) &&
         read(r->get(1, "postScriptName"), out.post_script_name) &&
         read(r->get(2, "isFromAdobeFonts"), out.is_from_adobe_fonts) &&
         read(r->get(3, "timesUsed"), out.times_used) && read(r->get(4, "usedIn"), out.used_in);
}

bool read(const Json* v, ReportFile& out) {
  const auto r = v ? RecordView::open(*v, 3) : std::nullopt;
  return r && read(r->get(0, "name"), out.name) &&
         read(r->get(1, "internalPath"), out.internal_path) && read(r->get(2, "size"), out.size);
}

bool read(const Json* v, ReportData& out) {
  const auto r = v ? RecordView::open(*v, 15) : std::nullopt;
  return r && read(r->get(0, "date"), out.date) && read(r->get(1, "fileName"), out.file_name) &&
         read(r->get(2, "rootFolderPath"), out.root_folder_path) &&
         read(r->get(3, "scope"), out.scope) &&
         read(r->get(4, "collectedCompositions"), out.collected_compositions) &&
         read(r->get(5, "numFiles"), out.num_files) &&
         read(r->get(6, "numProxies"), out.num_proxies) &&
         read(r->get(7, "sizeFiles"), out.size_files) &&
         read(r->get(8, "footageFolderPath"), out.footage_folder_path) &&
         read(r->get(9, "collectedFiles"), out.collected_files) &&
         read(r->get(10, "renderers"), out.renderers) &&
         read(r->get(11, "effectsUsed"), out.effects_used) &&
         read(r->get(12, "fontsUsed"), out.fonts_used) &&
         read(r->get(13, "comments"), out.comments) &&
         read(r->get(14, "renderFolderPath"), out.render_folder_path);
}

// Only a non-negative integer literal counts; it wraps to its low 32 bits rather than clamping.
std::uint32_t max_machines_arg(const Json& data) {
  const Json* value = find_arg(data, "maxMachines");
  if (!non_negative_integer(value)) return 1;
  return static_cast<std::uint32_t>(value->get<std::uint64_t>() & 0xFFFFFFFFu);
}

}  // namespace

std::optional<ReportData> read_report_data(const Json& value) {
  ReportData data;
  if (!read(&value, data)) return std::nullopt;
  return data;
}

std::optional<Json> handle_copy_fonts(std::string type, std::string prefix, const Json& data) {
  const std::string folder = string_arg(data, "fontsFolderPath");
  if (folder.empty()) return std::nullopt;
  std::vector<FontAsset> fonts;
  for (const Json& element : list_arg(data, "fonts")) {
    FontAsset font;
    if (!read(find_arg(element, "src"), font.src) ||
        !read(find_arg(element, "destName"), font.dest_name)) {
      continue;
    }
    fonts.push_back(std::move(font));
  }
  Json reply = base_reply(type, prefix, data);
  reply["success"] = copy_fonts(folder, fonts);
  return reply;
}

std::optional<Json> handle_copy_assets(std::string type, std::string prefix, const Json& data) {
  const std::string dest = string_arg(data, "destFolderPath");
  const std::string footage = string_arg(data, "footageFolderPath");
  if (dest.empty() || footage.empty()) return std::nullopt;
  std::vector<Asset> assets;
  for (const Json& element : list_arg(data, "assets")) {
    const Json* external = find_arg(element, "externalPath");
    if (!external || !external->is_string()) continue;
    assets.push_back({.external_path = external->get<std::string>(),
                      .internal_path = string_arg(element, "internalPath"),
                      .is_sequence = bool_arg(element, "isSequence")});
  }
  const CopyAssetsResult result = copy_assets(dest, footage, assets);
  Json reply = base_reply(type, prefix, data);
  reply["success"] = result.success;
  reply["copiedPaths"] = path_list(result.copied);
  reply["extraCopiedPaths"] = path_list(result.extra);
  return reply;
}

std::optional<Json> handle_write_report(std::string type, std::string prefix, const Json& data) {
  const std::string base = string_arg(data, "reportBase");
  if (base.empty()) return std::nullopt;
  std::optional<std::string> format;
  if (const Json* value = find_arg(data, "reportFormat"); value && value->is_string()) {
    format = value->get<std::string>();
  }
  const bool watch_folder = bool_arg(data, "enableWatchFolderRender");
  const std::uint32_t machines = max_machines_arg(data);
  const Json* report_value = find_arg(data, "reportData");
  if (!report_value) return std::nullopt;
  const auto report = read_report_data(*report_value);
  if (!report) return std::nullopt;

  Json reply = base_reply(type, prefix, data);
  reply["success"] = write_report(base, format, watch_folder, machines, *report);
  return reply;
}

}  // namespace jorv::handlers
