#pragma once
// One running instance per user: the first start listens on a Unix socket in the runtime folder; a
// later start connects, hands over its arguments and working directory and ends. Needs no session
// bus and works the same on macOS.
//
// Thread safety: the listener calls the callback on its own thread, one launch at a time.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace jorv::shell {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const SecondLaunch&) const = default;
};

// $XDG_RUNTIME_DIR/<identifier>.sock, or <temp>/<identifier>-<uid>.sock without a runtime folder.
std::filesystem::path single_instance_socket_path(const std::string& identifier);

class SingleInstanceListener {
 public:
  ~SingleInstanceListener();  // stops listening and removes the socket file
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

  // Stops listening and removes the socket file now (before the process replaces itself).
  void close();

 private:
  friend struct SingleInstanceAccess;
  SingleInstanceListener(int fd, std::filesystem::path path,
                         std::function<void(SecondLaunch)> on_second);
  void loop();

  int fd_;
  std::filesystem::path path_;
  std::function<void(SecondLaunch)> on_second_;
  std::thread thread_;
};

struct SingleInstanceOutcome {
  // Set when this start became the running instance.
  std::unique_ptr<SingleInstanceListener> listener;
  // True when another instance runs and has taken this start's arguments.
  bool handed_over = false;
};

// Hands `self` to a running instance, or listens for later starts at `path`. Only processes of the
// same user are heard.
std::expected<SingleInstanceOutcome, std::string> acquire_single_instance(
    const std::filesystem::path& path, const SecondLaunch& self,
    std::function<void(SecondLaunch)> on_second);

}  // namespace jorv::shell
