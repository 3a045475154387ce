#include "lib/prefs.h"

#include "login/data_dir.h"
#include "support/fs/fs.h"

namespace jorv::lib {

namespace {
constexpr std::string_view kPrefsFile = "prefs.json";
}

bool read_prefs(const shell::AppHandle& app) {
  auto dir = login::get_jorv_studio_dir(app);
  if (!dir) return false;
  auto text = fs::read_text(*dir / kPrefsFile);
  if (!text) return false;
  auto prefs = json::read<Prefs>(*text);
  return prefs && prefs->launch_in_background;
}

void write_prefs(const shell::AppHandle& app, const Prefs& prefs) {
  auto dir = login::get_jorv_studio_dir(app);
  if (!dir) return;
  // A failed write leaves the old file as it was; a first write that fails leaves none.
  (void)fs::replace_file(*dir / kPrefsFile, json::write_compact(prefs));
}

}  // namespace jorv::lib
