#pragma once
// File work of the collection panel: fonts, footage with sequence frames and rollback, the two
// collection reports and the watch-folder render control file.
//
// Thread safety: free functions; they run inside a bridge connection's task and block on the file
// system. Footage collections on the same folders wait for each other (collection_places.h); the
// other operations are not coordinated.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jorv::operations {

struct FontAsset {
  std::string src;
  std::string dest_name;
};

struct Asset {
  std::string external_path;
  std::string internal_path;
  bool is_sequence = false;
};

struct CopyAssetsResult {
  std::vector<std::string> copied;
  std::vector<std::string> extra;
  bool success = false;
};

// Creates the fonts folder and copies each font into it, each through a marked temporary that is
// locked while it fills; a font that fails to copy, or whose `dest_name` is not one file name, is
// skipped, as is one whose path or name holds a NUL. False when the folder cannot be created (or
// its path holds a NUL), and when the program's quit (collection_stop.h) ends the copies: the font
// under way is given up between two pieces and its temporary removed, and later ones are not
// begun. The folder is remembered (font_folders.h), so that the next start removes a temporary
// that a kill left there.
bool copy_fonts(const std::string& folder, const std::vector<FontAsset>& fonts);

// Copies the footage into a new folder built beside `footage` and swapped in for it once every
// copy is done; the paths listed are the final ones. Files for sub-folders outside the footage
// folder wait beside their places and take them only after that swap, and a footage folder that
// is a mount's root, which cannot be swapped, has its contents exchanged from inside. When one copy
// fails, everything copied goes again and nothing the user had changes. A path holding a NUL fails
// the collection. Collections whose folders meet run one after the other, in the order they came;
// each keeps a record in the per-user data directory while it runs, from which
// `settle_unfinished_collections` (collection_recovery.h) sets right one cut short. A collection
// asked to stop (collection_stop.h) before its exchanges gives up as a failure does.
CopyAssetsResult copy_assets(const std::string& dest, const std::string& footage,
                             const std::vector<Asset>& assets);

// The other frames of the image sequence that `path` belongs to, in the folder's listing order.
std::vector<std::string> get_sequence_siblings(const std::string& path);

// Removes each path as a file; failures are ignored.
void rollback(const std::vector<std::string>& paths);

struct ReportComposition {
  std::string name;
  bool is_master = false;
};

struct ReportRenderers {
  bool advanced_3d = false;
  bool classic_3d = false;
  bool cinema_4d = false;
};

struct ReportEffect {
  std::string match_name;
  std::optional<std::string> display_name;
  std::uint32_t times_used = 0;
  std::vector<std::string> used_in;
};

struct ReportFont {
  std::string name;
  std::string post_script_name;
  bool is_from_adobe_fonts = false;
  std::uint32_t times_used = 0;
  std::vector<std::string> used_in;
};

struct ReportFile {
  std::string name;
  std::string internal_path;
  std::uint64_t size = 0;
};

struct ReportData {
  std::string date;
  std::string file_name;
  std::string root_folder_path;
  std::string scope;
  std::vector<ReportComposition> collected_compositions;
  std::uint32_t num_files = 0;
  std::uint32_t num_proxies = 0;
  std::string size_files;
  std::string footage_folder_path;
  std::vector<ReportFile> collected_files;
  ReportRenderers renderers;
  std::vector<ReportEffect> effects_used;
  std::vector<ReportFont> fonts_used;
  std::optional<std::string> comments;
  std::optional<std::string> render_folder_path;
};

// Writes the reports that `format` names ("markdown", "text" or "all") beside `base`, then the
// render control file when `watch_folder` is set. False at the first write that fails, and before
// any write when `base` holds a NUL. A report written again keeps its permission bits.
bool write_report(const std::string& base, const std::optional<std::string>& format,
                  bool watch_folder, std::uint32_t machines, const ReportData& data);

std::string generate_txt_report(const ReportData& data);
std::string generate_markdown_report(const ReportData& data);

// One Markdown table cell: each name in backticks, joined with "<br>".
std::string used_in_cell(const std::vector<std::string>& names);

// "{k} KB" below one MiB, else "{m} MB", rounded half away from zero.
std::string format_file_size(std::uint64_t size);

}  // namespace jorv::operations
