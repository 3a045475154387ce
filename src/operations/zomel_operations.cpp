/*
 * Does the blocking file work behind a collection: copies fonts, copies footage with the frames of
 * its image sequences, and writes the reports and the render control file. `copy_assets` works as
 * one transaction: it checks the paths, begins a collection, copies each asset into a target that
 * the collection hands out, and commits at the end, or undoes the copies at the first failure.
 * Font copies are independent of each other, so there a failure costs one font. Reports are
 * gathered as lists of lines, joined into one string, and only then written.
 */
#include "operations/zomel_operations.h"

#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "operations/collection/footage_collection.h"
#include "operations/collection/stop.h"
#include "operations/font_folders.h"
#include "operations/path_text.h"
#include "operations/sequence_frames.h"
#include "support/fs/fs.h"

namespace jorv::operations {
namespace {

namespace stdfs = std::filesystem;

}  // namespace

bool copy_fonts(const std::string& folder, const std::vector<FontAsset>& fonts) {
  // A `std::string` can hold a NUL, but a system call stops reading the path there and would act
  // on a shorter, different path.
  if (!check_no_nul(folder)) return false;
  // Remembered before a temporary can appear there, so that the next start can take away one
  // that a kill leaves.
  const fs::unique_fd copying = note_font_copy(folder);
  if (!fs::create_dir_all(folder)) return false;
  for (const FontAsset& font : fonts) {
    // Quitting: the copies give up rather than hold the program's end.
    if (collections_stopping()) return false;
    // A name that is not one file name would lead out of the fonts folder or name the folder
    // itself; such a font fails like one that cannot be copied.
    if (!is_file_name(font.dest_name)) continue;
    // A NUL here costs only this font, whereas one in `folder` fails the whole call.
    if (!check_no_nul(font.src) || !check_no_nul(font.dest_name)) continue;
    // A font that cannot be copied must not stop the others; one given up for a quit ends them.
    const auto copied =
        fs::copy_file(font.src, join_path(folder, font.dest_name), collections_stopping);
    // A copy comes back empty both for an ordinary failure and for a quit, so the stop flag is
    // asked again. Without a quit the loop goes on to the next font.
    if (!copied && collections_stopping()) return false;
  }
  // True means that the loop reached its end, not that every font was copied: skipped and failed
  // fonts are not reported to the caller.
  return true;
}

std::vector<std::string> get_sequence_siblings(const std::string& path) {
  if (!check_no_nul(path)) return {};
  // A path for which no sequence key can be made gives an empty list, which the caller cannot tell
  // from a sequence with no other frames.
  const auto key = sequence_key(path);
  if (!key) return {};
  SequenceFrames frames;
  return frames.siblings(*key);
}

void rollback(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) (void)fs::remove_file(path);
}

CopyAssetsResult copy_assets(const std::string& dest, const std::string& footage,
                             const std::vector<Asset>& assets) {
  // An empty result has `success` false, so every `return {}` below reports a failure.
  if (!check_no_nul(dest) || !check_no_nul(footage)) return {};
  // `dest` is only created here; the copies below take their places from `footage` alone.
  if (!fs::create_dir_all(dest)) return {};
  // With nothing to copy this succeeds before a collection begins, so a footage folder that
  // already stands keeps its contents.
  if (assets.empty()) return {.copied = {}, .extra = {}, .success = true};

  const auto name = file_name(footage);
  const auto parent = parent_path(footage);
  if (!name || !parent) return {};
  const std::string place = join_path(*parent, *name);
  std::error_code ec;
  // The link itself is looked at, not what it points to, so a symlink passes whatever its target
  // is. `ec` keeps this call from throwing and needs no check of its own: a status that cannot be
  // read gives a type outside the three accepted below, and the collection fails.
  const auto standing = stdfs::symlink_status(place, ec).type();
  // A plain file in the folder's place is not the user's footage folder: leave it and fail.
  if (standing != stdfs::file_type::not_found && standing != stdfs::file_type::directory &&
      standing != stdfs::file_type::symlink) {
    return {};
  }
  if (!fs::create_dir_all(*parent)) return {};
  // Nothing the user has changes until every copy is done; sources inside the old footage folder
  // are read before it goes.
  auto collection = FootageCollection::begin(place);
  if (!collection) return {};
  // The places of all assets are asked for together before the first copy, so one that cannot be
  // held fails the collection while there is still nothing to undo.
  std::vector<std::string> internal_paths;
  for (const Asset& asset : assets) internal_paths.push_back(asset.internal_path);
  if (!(*collection)->hold_places(internal_paths)) return {};

  CopyAssetsResult result;
  // Where each copy was written, to be undone on failure.
  std::vector<std::string> written;
  // Frames that came along with a sequence, kept apart from the assets the caller named; a failure
  // undoes both lists.
  std::vector<std::string> written_frames;
  // Removes the files first and then gives up the collection. It returns a fresh result, so paths
  // already gathered in `result` never reach the caller. Once the loop has begun, each failure in
  // it must leave through here, as earlier assets may already have been written.
  auto fail = [&] {
    rollback(written);
    rollback(written_frames);
    (*collection)->abandon();
    return CopyAssetsResult{};
  };
  SequenceFrames frames;
  // The sequences whose frames a target folder has had offered: every frame stands there from
  // then on, so that a later frame of the same sequence would skip them all.
  std::set<std::pair<std::string, std::string>> offered;
  for (const Asset& asset : assets) {
    // Quitting: a collection still copying gives up and undoes what it did.
    if (collections_stopping()) return fail();
    if (!check_no_nul(asset.external_path) || !check_no_nul(asset.internal_path)) return fail();
    const auto asset_name = file_name(asset.external_path);
    if (!asset_name) return fail();
    const auto target = (*collection)->target(asset.internal_path);
    if (!target) return fail();
    // Copies go where `target` says, but the result lists where they stand after the commit: for a
    // footage folder `/c/Footage` and an internal path `img`, `a.png` is listed as
    // `/c/Footage/img/a.png`.
    const std::string final_target =
        asset.internal_path.empty() ? footage : join_path(footage, asset.internal_path);
    // Without a key, because the asset is no sequence or its path yields none, only the one file
    // is copied.
    const auto key = asset.is_sequence ? sequence_key(asset.external_path) : std::nullopt;
    // `second` is true only when the pair is new, so the frames are copied once for each target
    // folder and sequence. The NUL between the parts keeps keys apart that would otherwise run
    // together, such as folder `a` with base `bc` and folder `ab` with base `c`; paths were
    // checked for NUL above, so no part contains one.
    if (key &&
        offered.emplace((*target)->id(), key->folder + '\0' + key->base + '\0' + key->extension)
            .second) {
      for (const std::string& frame : frames.siblings(*key)) {
        const auto frame_name = file_name(frame);
        if (!frame_name) continue;
        // A frame already in place, perhaps brought by an earlier asset, is left alone.
        if ((*target)->holds(*frame_name)) continue;
        if (collections_stopping()) return fail();
        const auto copied = (*target)->copy_in(frame, *frame_name);
        if (!copied) return fail();
        // The result has two levels: an empty outer one is a failure, while an empty inner one is
        // a success that leaves no path to undo. The frame is listed in `extra` in both of the
        // successful cases.
        if (*copied) written_frames.push_back(**copied);
        result.extra.push_back(join_path(final_target, *frame_name));
      }
    }
    // The named file follows its sequence's other frames and is offered without asking `holds`
    // first. It is listed in `copied` even when there is no written path to record.
    const auto copied = (*target)->copy_in(asset.external_path, *asset_name);
    if (!copied) return fail();
    if (*copied) written.push_back(**copied);
    result.copied.push_back(join_path(final_target, *asset_name));
  }

  // `success` is set only after the commit has gone through, so a caller never receives the paths
  // of a collection that did not take its place.
  if (!(*collection)->commit()) return {};
  result.success = true;
  return result;
}

// ----- Reports -----

namespace {

constexpr std::string_view kRule = "----------------------------------------";

// Puts a newline between lines but none after the last. Both reports therefore push an empty last
// line: `{"a", ""}` becomes `a` followed by one newline.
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

// The path is shown from the footage folder as root: `a.png` in `img` gives `/img/a.png`. The
// empty case is separate because it would otherwise give `//a.png`.
std::string report_file_path(const ReportFile& file) {
  if (file.internal_path.empty()) return "/" + file.name;
  return "/" + file.internal_path + "/" + file.name;
}

// Text that is set but empty counts as missing, so that no report shows a heading with nothing
// below it.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

const char* yes_no(bool flag) { return flag ? "Yes" : "No"; }
const char* mark(bool flag) { return flag ? "[x]" : ""; }

}  // namespace

std::string format_file_size(std::uint64_t size) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The unit is chosen before rounding, so 1048575 bytes give `1024 KB` and one byte more gives `1
  // MB`. Fewer than 512 bytes round down to `0 KB`, and 2621440 bytes, exactly 2.5 MiB, give `3
  // MB`.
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
  // A Markdown table row must stay on one line, hence `<br>` rather than a newline between the
  // names. An empty list leaves the cell blank.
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
    // The match name stands in only when no display name is set; one that is set but empty is
    // printed as it is.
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
  // Exactly one of the two columns is marked for each composition. The rows must directly follow
  // the separator line, as a blank line would end the table.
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
    // A missing display name leaves its cell blank, since the match name has a column of its own
    // here, unlike in the text report.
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
    // Line breaks in the comments become `<br>`, so that they survive Markdown's joining of lines:
    // two lines `a` and `b` come out as `a<br>b`.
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
  if (!check_no_nul(base)) return false;
  // A missing or unknown format equals none of these names, so no report is written and the call
  // still goes on to the control file.
  const bool markdown = format == "markdown" || format == "all";
  const bool text = format == "text" || format == "all";
  // Each file replaces its earlier version whole, so a failed write keeps the earlier one.
  if (markdown && !fs::replace_regular_file(base + ".md", generate_markdown_report(data))) {
    return false;
  }
  // When this write fails, a Markdown report already replaced above stays in its new version.
  if (text && !fs::replace_regular_file(base + ".txt", generate_txt_report(data))) return false;
  if (!watch_folder) return true;

  constexpr std::string_view kSuffix = "_Report";
  std::string rcf_base = base;
  // Only a suffix at the very end is cut: `/c/Shot_Report` leads to `/c/Shot_RCF.txt`, while
  // `/c/Shot` is used whole and leads to the same file.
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
  // Written last, so the control file is not put in place when a requested report could not be
  // written.
  return fs::replace_regular_file(rcf_base + "_RCF.txt", control).has_value();
}

}  // namespace jorv::operations
