#pragma once
// The index generated at build time from the web interface's build output (target
// jorv_config_embedded). Only the program's start-up reads it, to hand it to `inner`.

#include "config/assets.h"

namespace jorv::config {

const EmbeddedAssetIndex& embedded_asset_index();

}  // namespace jorv::config
