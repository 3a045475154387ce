#pragma once
// The preferences record and its file, prefs.json in the data directory. Preferences are never
// cached: every reader asks `read_prefs` when it needs the value.
//
// Thread safety: main thread only (no lock guards the file; the last writer wins).

#include <string_view>
#include <tuple>

#include "shell/app_handle.h"
#include "support/json/json.h"

namespace jorv::lib {

struct Prefs {
  bool launch_in_background = false;
};

// `launch_in_background` from prefs.json; every failure (no data directory, no file, not UTF-8,
// not a `Prefs` record) reads as false.
bool read_prefs(const shell::AppHandle& app);

// Replaces prefs.json with the compact record in one step; every error is ignored.
void write_prefs(const shell::AppHandle& app, const Prefs& prefs);

}  // namespace jorv::lib

template <>
struct jorv::json::Record<jorv::lib::Prefs> {
  static constexpr std::string_view name = "struct Prefs";
  static constexpr std::string_view positional = "struct Prefs with 1 element";
  static constexpr auto fields =
      std::tuple{field("launch_in_background", &jorv::lib::Prefs::launch_in_background)};
};
