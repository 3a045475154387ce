/*
 * Clears three places in turn, the temporary directory first because it does not depend on HOME;
 * without a usable HOME the other two are skipped.
 */
#include "tools/leftovers.h"

#include "support/fs/fs.h"
#include "tools/installer.h"
#include "tools/locations.h"

namespace jorv::tools {

void recover_tool_leftovers() {
  fs::remove_unheld_private_dirs(temp_dir(), kWorkFolderPrefix);
  if (const auto extensions = cep_extensions_folder()) fs::recover_all_leftovers(*extensions);
  if (const auto plugins = plugin_folder()) {
    fs::recover_all_leftovers(*plugins);
    fs::remove_unheld_copy_temporaries(*plugins);
  }
}

}  // namespace jorv::tools
