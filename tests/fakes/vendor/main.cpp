// The fake vendor as a program: serves a scenario file on 127.0.0.1 until SIGINT or SIGTERM.
//
//   jorv-fake-vendor SCENARIO.json [--log REQUESTS.json]
//   jorv-fake-vendor --demo DIR [--port N] [--log REQUESTS.json]
//
// --demo writes the sample catalog's scenario and installation files into DIR and serves them.
//
// Prints "listening on <base url>" once it accepts connections. With --log, the requests it
// received are written to that file as a JSON array when it stops.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/vendor/demo.h"
#include "fakes/vendor/fake_vendor.h"
#include "fakes/vendor/scenario.h"

int main(int argc, char** argv) {
  std::string scenario_file;
  std::string log_file;
  std::string demo_dir;
  int demo_port = 0;
  const char* usage =
      "usage: jorv-fake-vendor SCENARIO.json [--log REQUESTS.json]\n"
      "       jorv-fake-vendor --demo DIR [--port N] [--log REQUESTS.json]\n";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--log" && i + 1 < argc) {
      log_file = argv[++i];
    } else if (arg == "--demo" && i + 1 < argc) {
      demo_dir = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      demo_port = std::atoi(argv[++i]);
    } else if (scenario_file.empty()) {
      scenario_file = arg;
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  if (scenario_file.empty() == demo_dir.empty() || demo_port < 0 || demo_port > 65535) {
    std::cerr << usage;
    return 2;
  }

  // Block the stop signals in every thread, then wait for them on this one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    if (!demo_dir.empty()) {
      scenario_file =
          jorv::fakes::write_demo_scenario(demo_dir, static_cast<std::uint16_t>(demo_port));
    }
    auto scenario = jorv::fakes::load_scenario(scenario_file);
    jorv::fakes::FakeVendor vendor(scenario.tls, scenario.port);
    jorv::fakes::apply_routes(vendor, scenario);
    std::cout << "listening on " << vendor.base_url() << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    vendor.stop();

    if (!log_file.empty()) {
      auto log = nlohmann::json::array();
      for (const auto& request : vendor.requests()) {
        auto headers = nlohmann::json::array();
        for (const auto& [name, value] : request.headers) headers.push_back({name, value});
        log.push_back({{"method", request.method},
                       {"target", request.target},
                       {"headers", headers},
                       {"body", request.body}});
      }
      std::ofstream(log_file) << log.dump(2);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
