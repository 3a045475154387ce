#pragma once
// Scenario files for the fake vendor program (format in README.md).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/vendor/fake_vendor.h"

namespace jorv::fakes {

struct ScenarioRoute {
  std::string method;
  std::string target;
  Reply reply;
};

struct Scenario {
  std::uint16_t port = 0;
  std::optional<TlsFiles> tls;
  std::vector<ScenarioRoute> routes;
  // The one-time code of the authentication service below "/auth", when the scenario wants one.
  std::optional<std::string> auth_code;
};

// Reads a scenario; relative file names in it are taken from the scenario's folder. Throws
// std::runtime_error with a readable text on a malformed scenario.
Scenario load_scenario(const std::filesystem::path& file);

// Parses scenario text; relative file names are taken from `base_dir`.
Scenario parse_scenario(const std::string& text, const std::filesystem::path& base_dir);

// Installs the authentication service (when asked for) and then every route of the scenario, so
// that a scenario route can replace one of the service's.
void apply_routes(FakeVendor& vendor, const Scenario& scenario);

}  // namespace jorv::fakes
