// A stand-in for the desktop's StatusNotifierWatcher on the test's session bus: it owns the
// watcher's name, accepts item registrations and notes them, as a panel's watcher would.

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace jorv::e2e {

class StandInWatcher {
 public:
  StandInWatcher();
  ~StandInWatcher();
  StandInWatcher(const StandInWatcher&) = delete;
  StandInWatcher& operator=(const StandInWatcher&) = delete;

  // Connects to the bus in DBUS_SESSION_BUS_ADDRESS and owns the watcher's name; gives what went
  // wrong, or an empty text once the name is ours.
  std::string start(std::chrono::milliseconds limit);
  // Releases the name and leaves the bus, as a watcher that ends does.
  void stop();

  // The service texts of the items registered so far, oldest first.
  std::vector<std::string> registered() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace jorv::e2e
