/*
 * Turns a JSON scenario into a Scenario value and installs it on a running FakeVendor. Loading
 * reads the file and hands its text and folder to the parser, which may also create a certificate
 * on disk; nothing touches the server until the routes are applied.
 */
#include "fakes/vendor/scenario.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "fakes/vendor/fake_auth.h"

namespace jorv::fakes {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fake vendor: cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An unknown name throws instead of falling back to a normal reply, so a typing error cannot go
// unnoticed. Action::kEndless has no name here and is reachable only from code.
Action parse_action(const std::string& name) {
  if (name == "reply") return Action::kReply;
  if (name == "drop") return Action::kDrop;
  if (name == "drop-after-head") return Action::kDropAfterHead;
  if (name == "stall") return Action::kStall;
  if (name == "stall-after-head") return Action::kStallAfterHead;
  throw std::runtime_error("fake vendor: unknown action \"" + name + "\"");
}

}  // namespace

Scenario parse_scenario(const std::string& text, const std::filesystem::path& base_dir) {
  Scenario scenario;
  // Only JSON errors, such as a syntax error, a missing "target" or a wrong type, are reworded
  // below. The std::runtime_error thrown by read_file() or parse_action() passes through
  // unchanged.
  try {
    auto doc = nlohmann::json::parse(text);
    scenario.port = doc.value("port", std::uint16_t{0});
    if (doc.contains("tls")) {
      const auto& tls = doc.at("tls");
      // "selfSigned" names a folder and takes precedence: "cert" and "key" are then not read.
      if (tls.contains("selfSigned")) {
        // The path operator keeps an absolute right-hand side as it is, so base_dir affects only
        // relative names.
        auto dir = base_dir / tls.at("selfSigned").get<std::string>();
        std::filesystem::create_directories(dir);
        scenario.tls = write_self_signed_certificate(dir);
      } else {
        scenario.tls = TlsFiles{base_dir / tls.at("cert").get<std::string>(),
                                base_dir / tls.at("key").get<std::string>()};
      }
    }
    if (doc.contains("auth")) {
      // The presence of "auth" is what turns the service on; "code" may be left out.
      scenario.auth_code = doc.at("auth").value("code", std::string("123456"));
    }
    auto routes = doc.value("routes", nlohmann::json::array());
    for (const auto& entry : routes) {
      ScenarioRoute route;
      route.method = entry.value("method", std::string("GET"));
      route.target = entry.at("target").get<std::string>();
      route.reply.status = entry.value("status", 200);
      auto headers = entry.value("headers", nlohmann::json::object());
      for (const auto& [name, value] : headers.items()) {
        route.reply.headers.emplace_back(name, value.get<std::string>());
      }
      // Only the first of "body", "json" and "bodyFile" counts. "json" sends the value in compact
      // form, so the spacing of the scenario file is lost.
      if (entry.contains("body")) {
        route.reply.body = entry.at("body").get<std::string>();
      } else if (entry.contains("json")) {
        route.reply.body = entry.at("json").dump();
      } else if (entry.contains("bodyFile")) {
        route.reply.body = read_file(base_dir / entry.at("bodyFile").get<std::string>());
      }
      route.reply.delay = std::chrono::milliseconds(entry.value("delayMs", 0));
      route.reply.action = parse_action(entry.value("action", std::string("reply")));
      scenario.routes.push_back(std::move(route));
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("fake vendor: bad scenario: ") + e.what());
  }
  return scenario;
}

Scenario load_scenario(const std::filesystem::path& file) {
  return parse_scenario(read_file(file), file.parent_path());
}

void apply_routes(FakeVendor& vendor, const Scenario& scenario) {
  // The service's routes keep its state alive, so the object itself is not kept.
  if (scenario.auth_code) FakeAuth(vendor, *scenario.auth_code);
  for (const auto& route : scenario.routes) vendor.route(route.method, route.target, route.reply);
}

}  // namespace jorv::fakes
