#include "operations/zomel_operations.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "operations/path_text.h"
#include "support/fs/fs.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

bool exists_followed(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};

// A leading dot starts no extension, so ".png" is all stem.
StemAndExtension split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Full Unicode lower case ("\u00c9XR" and "\u00e9xr" are one extension), by the root locale's
// rules so that the user's language cannot change which files belong together. `text` is valid
// UTF-8.
std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool copy_fonts(const std::string& folder, const std::vector<FontAsset>& fonts) {
  if (!fs::create_dir_all(folder)) return false;
  for (const FontAsset& font : fonts) {
    // A name that is not one file name would lead out of the fonts folder or name the folder
    // itself; such a font fails like one that cannot be copied.
    if (!is_file_name(font.dest_name)) continue;
    // A font that cannot be copied must not stop the others.
    (void)fs::copy_file(font.src, join_path(folder, font.dest_name));
  }
  return true;
}

std::vector<std::string> get_sequence_siblings(const std::string& path) {
  const auto name = file_name(path);
  if (!name) return {};
  const auto [stem, extension] = split_extension(*name);
  if (!extension || !fs::is_valid_utf8(*extension) || !fs::is_valid_utf8(stem)) return {};
  const std::string wanted_extension = unicode_lower(*extension);
  if (stem.empty() || stem.back() < '0' || stem.back() > '9') return {};
  std::string base = stem;
  while (!base.empty() && base.back() >= '0' && base.back() <= '9') base.pop_back();

  const auto folder = parent_path(path);
  if (!folder || folder->empty()) return {};
  const auto own_components = path_components(path);

  std::vector<std::string> siblings;
  std::error_code ec;
  stdfs::directory_iterator it(*folder, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string entry_name = it->path().filename().string();
    const std::string entry_path = join_path(*folder, entry_name);
    std::error_code type_ec;
    if (!stdfs::is_regular_file(entry_path, type_ec)) continue;
    if (path_components(entry_path) == own_components) continue;
    auto [entry_stem, entry_extension] = split_extension(entry_name);
    std::string entry_ext = entry_extension.value_or("");
    if (!fs::is_valid_utf8(entry_ext)) entry_ext.clear();
    if (!fs::is_valid_utf8(entry_stem)) entry_stem.clear();
    if (unicode_lower(entry_ext) != wanted_extension) continue;
    if (!entry_stem.starts_with(base)) continue;
    if (!all_digits(std::string_view(entry_stem).substr(base.size()))) continue;
    siblings.push_back(entry_path);
  }
  return siblings;
}

void rollback(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) (void)fs::remove_file(path);
}

CopyAssetsResult copy_assets(const std::string& dest, const std::string& footage,
                             const std::vector<Asset>& assets) {
  if (!fs::create_dir_all(dest)) return {};
  if (assets.empty()) return {.copied = {}, .extra = {}, .success = true};

  // The new footage folder is built beside the old one and swapped in only when complete, so
  // that a failure leaves the old one as it was and sources inside it are read before it goes.
  const auto name = file_name(footage);
  const auto parent = parent_path(footage);
  if (!name || !parent) return {};
  const std::string place = join_path(*parent, *name);
  std::error_code ec;
  const auto standing = stdfs::symlink_status(place, ec).type();
  // A plain file in the folder's place is not the user's footage folder: leave it and fail.
  if (standing != stdfs::file_type::not_found && standing != stdfs::file_type::directory &&
      standing != stdfs::file_type::symlink) {
    return {};
  }
  if (!fs::create_dir_all(*parent)) return {};
  // What a collection cut short by a crash left beside the folder goes first.
  fs::recover_leftovers(place);
  const auto staging = fs::make_staging_dir(place);
  if (!staging) return {};
  const std::string staged = staging->path.string();

  CopyAssetsResult result;
  // Where each copy was written, to be undone on failure. A main file that was its own
  // destination was left as it is and is not among them.
  std::vector<std::string> written;
  std::vector<std::string> written_frames;
  auto fail = [&] {
    rollback(written);
    rollback(written_frames);
    (void)fs::remove_dir_all(staged);
    return CopyAssetsResult{};
  };
  for (const Asset& asset : assets) {
    const auto asset_name = file_name(asset.external_path);
    if (!asset_name) return fail();
    const bool in_place = asset.internal_path.empty();
    const std::string target = in_place ? staged : join_path(staged, asset.internal_path);
    const std::string final_target = in_place ? footage : join_path(footage, asset.internal_path);
    if (!exists_followed(target) && !fs::create_dir_all(target)) return fail();
    if (asset.is_sequence) {
      for (const std::string& frame : get_sequence_siblings(asset.external_path)) {
        const auto frame_name = file_name(frame);
        if (!frame_name) continue;
        const std::string destination = join_path(target, *frame_name);
        // A frame already in place, perhaps brought by an earlier asset, is left alone.
        if (exists_followed(destination)) continue;
        if (!fs::copy_file_outcome(frame, destination, fs::Flush::by_caller)) return fail();
        written_frames.push_back(destination);
        result.extra.push_back(join_path(final_target, *frame_name));
      }
    }
    const std::string destination = join_path(target, *asset_name);
    const auto copied =
        fs::copy_file_outcome(asset.external_path, destination, fs::Flush::by_caller);
    if (!copied) return fail();
    if (!copied->same_file) written.push_back(destination);
    result.copied.push_back(join_path(final_target, *asset_name));
  }

  // One flush for every copy (a flush for each would cost a sequence of thousands of frames
  // seconds), before the new folder takes the old one's place.
  if (!fs::flush_file_system(staged)) return fail();
  const auto old = fs::swap_into_place(staged, place);
  if (!old) return fail();
  // The old folder is out of the way now; what cannot be removed of it only costs space.
  if (*old) (void)fs::remove_dir_all(**old);
  result.success = true;
  return result;
}

// ----- Reports -----

namespace {

constexpr std::string_view kRule = "----------------------------------------";

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string join_with(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string report_file_path(const ReportFile& file) {
  if (file.internal_path.empty()) return "/" + file.name;
  return "/" + file.internal_path + "/" + file.name;
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

const char* yes_no(bool flag) { return flag ? "Yes" : "No"; }
const char* mark(bool flag) { return flag ? "[x]" : ""; }

}  // namespace

std::string format_file_size(std::uint64_t size) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (size < kMiB) {
    return std::to_string(
               static_cast<std::uint64_t>(std::round(static_cast<double>(size) / 1024.0))) +
           " KB";
  }
  return std::to_string(
             static_cast<std::uint64_t>(std::round(static_cast<double>(size) / 1048576.0))) +
         " MB";
}

std::string used_in_cell(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "<br>";
    out += "`" + names[i] + "`";
  }
  return out;
}

std::string generate_txt_report(const ReportData& d) {
  const std::string rule(kRule);
  std::vector<std::string> lines = {"COLLECTION REPORT",
                                    rule,
                                    "Report created: " + d.date,
                                    "Project file:   " + d.file_name,
                                    "",
                                    "SOURCE FILES",
                                    rule,
                                    "Root folder: " + d.root_folder_path,
                                    "Scope:       " + d.scope,
                                    "",
                                    "COLLECTED COMPOSITIONS",
                                    rule};
  for (const auto& comp : d.collected_compositions) {
    lines.push_back("  " + comp.name + (comp.is_master ? " (master)" : " (precomp)"));
  }
  lines.insert(lines.end(), {"", "COLLECTED FILES", rule,
                             "Number of files:       " + std::to_string(d.num_files),
                             "Number of proxy files: " + std::to_string(d.num_proxies),
                             "Size of files:         " + d.size_files,
                             "Footage folder:        " + d.footage_folder_path, ""});
  for (const auto& file : d.collected_files) {
    lines.push_back("  " + report_file_path(file) + " (" + format_file_size(file.size) + ")");
  }
  lines.push_back("");
  if (present(d.render_folder_path)) {
    lines.insert(lines.end(), {"RENDER FOLDER", rule, *d.render_folder_path, ""});
  }
  lines.insert(lines.end(), {"3D RENDERERS", rule,
                             std::string("  Advanced 3D: ") + yes_no(d.renderers.advanced_3d),
                             std::string("  Classic 3D:  ") + yes_no(d.renderers.classic_3d),
                             std::string("  Cinema4D:    ") + yes_no(d.renderers.cinema_4d), "",
                             "EFFECTS USED (" + std::to_string(d.effects_used.size()) + ")", rule});
  for (const auto& effect : d.effects_used) {
    lines.push_back("  " + effect.display_name.value_or(effect.match_name) + " \u2014 used " +
                    std::to_string(effect.times_used) + "x in: " + join_with(effect.used_in, ", "));
  }
  lines.insert(lines.end(), {"", "FONTS USED (" + std::to_string(d.fonts_used.size()) + ")", rule});
  for (const auto& font : d.fonts_used) {
    lines.push_back("  " + font.name + " (" + font.post_script_name + ")" +
                    (font.is_from_adobe_fonts ? " [Adobe Font]" : "") + "  \u2014 used " +
                    std::to_string(font.times_used) + "x in: " + join_with(font.used_in, ", "));
  }
  lines.push_back("");
  if (present(d.comments)) lines.insert(lines.end(), {"COMMENTS", rule, *d.comments, ""});
  return join_lines(lines);
}

std::string generate_markdown_report(const ReportData& d) {
  std::vector<std::string> lines = {"# Collection Report",
                                    "",
                                    "**Report created:**<br>" + d.date,
                                    "",
                                    "**Project file:**<br>`" + d.file_name + "`",
                                    "",
                                    "## Source Files",
                                    "",
                                    "**Root folder:**<br>`" + d.root_folder_path + "`",
                                    "",
                                    "**Scope:**<br>" + d.scope,
                                    "",
                                    "## Collected Compositions",
                                    "",
                                    "| Name | Master | Precomp |",
                                    "|------|--------|---------|"};
  for (const auto& comp : d.collected_compositions) {
    lines.push_back("| `" + comp.name + "` | " + mark(comp.is_master) + " | " +
                    mark(!comp.is_master) + " |");
  }
  lines.insert(lines.end(),
               {"", "## Collected Files", "",
                "**Number of files:**<br>`" + std::to_string(d.num_files) + "`", "",
                "**Number of proxy files:**<br>`" + std::to_string(d.num_proxies) + "`", "",
                "**Size of files:**<br>`" + d.size_files + "`", "",
                "**Footage folder:**<br>`" + d.footage_folder_path + "`", "",
                "| Name | Path | Size |", "|------|------|------|"});
  for (const auto& file : d.collected_files) {
    lines.push_back("| `" + file.name + "` | `" + report_file_path(file) + "` | `" +
                    format_file_size(file.size) + "` |");
  }
  lines.push_back("");
  if (present(d.render_folder_path)) {
    lines.insert(lines.end(), {"## Render Folder", "", "`" + *d.render_folder_path + "`", ""});
  }
  lines.insert(lines.end(), {"## 3D Renderers", "", "| Name | Used |", "|------|------|",
                             std::string("| Advanced 3D | ") + mark(d.renderers.advanced_3d) + " |",
                             std::string("| Classic 3D | ") + mark(d.renderers.classic_3d) + " |",
                             std::string("| Cinema4D | ") + mark(d.renderers.cinema_4d) + " |", "",
                             "## Effects Used (" + std::to_string(d.effects_used.size()) + ")", "",
                             "| Name | Match Name | Times Used | Used In |",
                             "|------|------------|------------|---------|"});
  for (const auto& effect : d.effects_used) {
    lines.push_back("| " + effect.display_name.value_or("") + " | `" + effect.match_name + "` | " +
                    std::to_string(effect.times_used) + " | " + used_in_cell(effect.used_in) +
                    " |");
  }
  lines.insert(lines.end(), {"", "## Fonts Used (" + std::to_string(d.fonts_used.size()) + ")", "",
                             "| Name | PostScript Name | Adobe Font | Times Used | Used In |",
                             "|------|-----------------|------------|------------|---------|"});
  for (const auto& font : d.fonts_used) {
    lines.push_back("| " + font.name + " | `" + font.post_script_name + "` | " +
                    mark(font.is_from_adobe_fonts) + " | " + std::to_string(font.times_used) +
                    " | " + used_in_cell(font.used_in) + " |");
  }
  lines.push_back("");
  if (present(d.comments)) {
    std::string comments;
    for (char c : *d.comments) {
      if (c == '\n') {
        comments += "<br>";
      } else {
        comments += c;
      }
    }
    lines.insert(lines.end(), {"## Comments", "", comments, ""});
  }
  return join_lines(lines);
}

bool write_report(const std::string& base, const std::optional<std::string>& format,
                  bool watch_folder, std::uint32_t machines, const ReportData& data) {
  const bool markdown = format == "markdown" || format == "all";
  const bool text = format == "text" || format == "all";
  // Each file replaces its earlier version whole, so a failed write keeps the earlier one.
  if (markdown && !fs::replace_regular_file(base + ".md", generate_markdown_report(data))) {
    return false;
  }
  if (text && !fs::replace_regular_file(base + ".txt", generate_txt_report(data))) return false;
  if (!watch_folder) return true;

  constexpr std::string_view kSuffix = "_Report";
  std::string rcf_base = base;
  if (rcf_base.ends_with(kSuffix)) rcf_base.resize(rcf_base.size() - kSuffix.size());
  const std::string control =
      "After Effects 13.2v1 Render Control File\n"
      "max_machines=" +
      std::to_string(machines) +
      "\n"
      "num_machines=0\n"
      "init=0\n"
      "html_init=0\n"
      "html_name=\"\"\n";
  return fs::replace_regular_file(rcf_base + "_RCF.txt", control).has_value();
}

}  // namespace jorv::operations
