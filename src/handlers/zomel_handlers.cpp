/*
 * Turns three kinds of request into file operations and reports the outcome as a JSON reply. Each
 * handler first reads its arguments and gives false, with the reply untouched, if a required one
 * is missing; only then does it call the operation and write the reply. Lists of fonts and assets
 * are read leniently, dropping unusable entries, while the report record is read by a family of
 * `read` overloads in which one bad field fails the whole. The reply helpers must be called in
 * order, because keys are written in ascending order straight into the text.
 */
#include "handlers/zomel_handlers.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "handlers/args.h"
#include "operations/path_text.h"

namespace jorv::handlers {
namespace {

using namespace operations;
using json::ValueText;

// JSON text has to be UTF-8, so each path goes through `to_utf8_lossy` before quoting. An empty
// list is written as `[]`.
void append_path_list(std::string& out, std::string_view key,
                      const std::vector<std::string>& paths) {
  append_key(out, key);
  out += '[';
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out += ',';
    json::append_quoted(out, to_utf8_lossy(paths[i]));
  }
  out += ']';
}

// The members every reply of this tool shares, in their order around `success`.
void begin_reply(std::string& out, std::string_view prefix, const Arg& request_id) {
  // `out` must already hold the opening brace, since the key writer looks at the last character to
  // decide on a comma.
  append_text_member(out, "prefix", prefix);
  if (request_id) {
    append_key(out, "requestId");
    json::append_value(out, *request_id);
  }
}

// Closes the object, so nothing may be added to the reply afterwards.
void end_reply(std::string& out, bool success, std::string_view type) {
  append_key(out, "success");
  out += success ? "true" : "false";
  append_text_member(out, "type", type);
  out += '}';
}

// ----- Strict reading of the report records -----

// A record given either as an object (fields by key, a repeated key keeping its last value) or as
// an array holding exactly one element per field (fields by position).
template <std::size_t N>
std::optional<std::array<Arg, N>> open_record(const Arg& value,
                                              const std::array<std::string_view, N>& keys) {
  if (!value) return std::nullopt;
  // Missing keys leave empty fields here, and the `read` overload of each field decides whether
  // that is a fault; unknown keys are ignored.
  if (json::is_object(*value)) return find_args(*value, keys);
  if (!json::is_array(*value)) return std::nullopt;
  std::array<Arg, N> fields;
  std::size_t count = 0;
  for (json::Elements e(*value); e.next(); ++count) {
    // Checked before the store, so that a surplus element cannot be written past the end of
    // `fields`. With two fields, ["A",true] passes, while ["A"] and ["A",true,1] both fail.
    if (count == N) return std::nullopt;
    fields[count] = e.value();
  }
  if (count != N) return std::nullopt;
  return fields;
}

bool read(const Arg& v, std::string& out) {
  if (!v || !json::is_string(*v)) return false;
  out = json::string_of(*v);
  return true;
}

// Missing and null both mean no text, but any other type still fails. In the array form the null
// has to be there, because the number of elements must match.
bool read(const Arg& v, std::optional<std::string>& out) {
  if (!v || json::is_null(*v)) {
    out.reset();
    return true;
  }
  std::string text;
  if (!read(v, text)) return false;
  out = std::move(text);
  return true;
}

// Anything but the two literals is a fault, where `bool_arg` would quietly take it as false.
bool read(const Arg& v, bool& out) {
  if (!v || (v->text != "true" && v->text != "false")) return false;
  out = json::is_true(*v);
  return true;
}

// Integer literals without fraction or exponent only: "5.0" and "5e0" are no counts.
bool read(const Arg& v, std::uint64_t& out) {
  const auto value = v ? json::unsigned_of(*v) : std::nullopt;
  if (!value) return false;
  out = *value;
  return true;
}

// Read at full width first, so that 4294967296 is refused instead of being cut down to 0.
bool read(const Arg& v, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!read(v, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

// Declared ahead of the list template, because ordinary lookup from inside a template finds only
// the overloads that stand before it.
bool read(const Arg& v, ReportComposition& out);
bool read(const Arg& v, ReportRenderers& out);
bool read(const Arg& v, ReportEffect& out);
bool read(const Arg& v, ReportFont& out);
bool read(const Arg& v, ReportFile& out);

// An empty array is a valid empty list, but a missing or null one is a fault. One bad element
// fails the whole list and leaves the earlier ones in `out`, so callers must discard it on false.
template <class T>
bool read(const Arg& v, std::vector<T>& out) {
  if (!v || !json::is_array(*v)) return false;
  out.clear();
  for (json::Elements e(*v); e.next();) {
    T item{};
    if (!read(Arg(e.value()), item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// The order of the keys is also the order of elements in the array form, so changing it changes
// which input is accepted. The same goes for the record readers below.
bool read(const Arg& v, ReportComposition& out) {
  const auto r = open_record<2>(v, {"name", "isMaster"});
  return r && read((*r)[0], out.name) && read((*r)[1], out.is_master);
}

bool read(const Arg& v, ReportRenderers& out) {
  const auto r = open_record<3>(v, {"advanced3D", "classic3D", "cinema4D"});
  return r && read((*r)[0], out.advanced_3d) && read((*r)[1], out.classic_3d) &&
         read((*r)[2], out.cinema_4d);
}

bool read(const Arg& v, ReportEffect& out) {
  const auto r = open_record<4>(v, {"matchName", "displayName", "timesUsed", "usedIn"});
  return r && read((*r)[0], out.match_name) && read((*r)[1], out.display_name) &&
         read((*r)[2], out.times_used) && read((*r)[3], out.used_in);
}

bool read(const Arg& v, ReportFont& out) {
  const auto r =
      open_record<5>(v, {"name", "postScriptName", "isFromAdobeFonts", "timesUsed", "usedIn"});
  return r && read((*r)[0], out.name) && read((*r)[1], out.post_script_name) &&
         read((*r)[2], out.is_from_adobe_fonts) && read((*r)[3], out.times_used) &&
         read((*r)[4], out.used_in);
}

bool read(const Arg& v, ReportFile& out) {
  const auto r = open_record<3>(v, {"name", "internalPath", "size"});
  return r && read((*r)[0], out.name) && read((*r)[1], out.internal_path) &&
         read((*r)[2], out.size);
}

// The indices must move together with the key list: a field added in the middle shifts every later
// one, for both input forms. Reading stops at the first fault, leaving `out` partly filled.
bool read(const Arg& v, ReportData& out) {
  const auto r = open_record<15>(
      v, {"date", "fileName", "rootFolderPath", "scope", "collectedCompositions", "numFiles",
          "numProxies", "sizeFiles", "footageFolderPath", "collectedFiles", "renderers",
          "effectsUsed", "fontsUsed", "comments", "renderFolderPath"});
  return r && read((*r)[0], out.date) && read((*r)[1], out.file_name) &&
         read((*r)[2], out.root_folder_path) && read((*r)[3], out.scope) &&
         read((*r)[4], out.collected_compositions) && read((*r)[5], out.num_files) &&
         read((*r)[6], out.num_proxies) && read((*r)[7], out.size_files) &&
         read((*r)[8], out.footage_folder_path) && read((*r)[9], out.collected_files) &&
         read((*r)[10], out.renderers) && read((*r)[11], out.effects_used) &&
         read((*r)[12], out.fonts_used) && read((*r)[13], out.comments) &&
         read((*r)[14], out.render_folder_path);
}

// Only a non-negative integer literal counts; it wraps to its low 32 bits rather than clamping.
std::uint32_t max_machines_arg(const Arg& value) {
  const auto machines = value ? json::unsigned_of(*value) : std::nullopt;
  // For example, 4294967298 becomes 2 and 4294967296 becomes 0; a missing or unusable value gives
  // 1.
  return machines ? static_cast<std::uint32_t>(*machines & 0xFFFFFFFFu) : 1;
}

}  // namespace

std::optional<ReportData> read_report_data(ValueText value) {
  ReportData data;
  // The partly filled record is dropped here, so callers see either a complete report or none.
  if (!read(Arg(value), data)) return std::nullopt;
  return data;
}

bool handle_copy_fonts(std::string_view type, std::string_view prefix, ValueText data,
                       std::string& reply) {
  const auto [folder_arg, fonts_arg, request_id] =
      find_args<3>(data, {"fontsFolderPath", "fonts", "requestId"});
  const std::string folder = string_arg(folder_arg);
  if (folder.empty()) return false;
  std::vector<FontAsset> fonts;
  for (json::Elements e = list_arg(fonts_arg); e.next();) {
    // An entry that is no object, or whose fields the strict readers refuse, is skipped and the
    // rest are still copied. The copy is run even if no entry is left.
    if (!json::is_object(e.value())) continue;
    const auto [src, dest_name] = find_args<2>(e.value(), {"src", "destName"});
    FontAsset font;
    if (!read(src, font.src) || !read(dest_name, font.dest_name)) continue;
    fonts.push_back(std::move(font));
  }
  const bool success = copy_fonts(folder, fonts);
  reply += '{';
  begin_reply(reply, prefix, request_id);
  end_reply(reply, success, type);
  return true;
}

bool handle_copy_assets(std::string_view type, std::string_view prefix, ValueText data,
                        std::string& reply) {
  const auto [dest_arg, footage_arg, assets_arg, request_id] =
      find_args<4>(data, {"destFolderPath", "footageFolderPath", "assets", "requestId"});
  const std::string dest = string_arg(dest_arg);
  const std::string footage = string_arg(footage_arg);
  if (dest.empty() || footage.empty()) return false;
  std::vector<Asset> assets;
  for (json::Elements e = list_arg(assets_arg); e.next();) {
    const auto [external, internal, sequence] =
        find_args<3>(e.value(), {"externalPath", "internalPath", "isSequence"});
    // Only the external path is required of an asset; a missing internal path becomes "" and a
    // missing sequence flag false.
    if (!external || !json::is_string(*external)) continue;
    assets.push_back({.external_path = json::string_of(*external),
                      .internal_path = string_arg(internal),
                      .is_sequence = bool_arg(sequence)});
  }
  const CopyAssetsResult result = copy_assets(dest, footage, assets);
  reply += '{';
  // Both path lists sort before `prefix`, so they have to be written ahead of the shared members.
  append_path_list(reply, "copiedPaths", result.copied);
  append_path_list(reply, "extraCopiedPaths", result.extra);
  begin_reply(reply, prefix, request_id);
  end_reply(reply, result.success, type);
  return true;
}

bool handle_write_report(std::string_view type, std::string_view prefix, ValueText data,
                         std::string& reply) {
  const auto [base_arg, format_arg, watch_arg, machines_arg, report_arg, request_id] =
      find_args<6>(data, {"reportBase", "reportFormat", "enableWatchFolderRender", "maxMachines",
                          "reportData", "requestId"});
  const std::string base = string_arg(base_arg);
  if (base.empty()) return false;
  std::optional<std::string> format;
  // A format of another type counts as none given and does not refuse the request.
  if (format_arg && json::is_string(*format_arg)) format = json::string_of(*format_arg);
  if (!report_arg) return false;
  // A single fault in the report data refuses the request before anything is written.
  const auto report = read_report_data(*report_arg);
  if (!report) return false;

  const bool success =
      write_report(base, format, bool_arg(watch_arg), max_machines_arg(machines_arg), *report);
  reply += '{';
  begin_reply(reply, prefix, request_id);
  end_reply(reply, success, type);
  return true;
}

}  // namespace jorv::handlers
