#pragma once
// The self-updater as the page reaches it: "plugin:updater|check", "download",
// "download_and_install" and "install", each run on a thread of its own because they wait on the
// network and the disk.

#include <nlohmann/json.hpp>
#include <string>

#include "shell/shell.h"

namespace jorv::lib {

// Reads its settings, the "updater" entry of the configuration's plug-in settings, when the shell
// starts; the running version that an update must exceed is the application's version.
shell::Plugin updater_plugin();

}  // namespace jorv::lib
