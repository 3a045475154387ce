#pragma once
// The native side's entry to the window shell: injected into the commands and handlers that
// need it, never part of a payload. Cheap to copy; the shell it refers to outlives every handle.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::shell {

class Shell;   // the backend interface, shell/shell.h
class Window;  // a window found by its label, shell/shell.h

class AppHandle {
 public:
  AppHandle(Shell* shell, std::string identifier)
      : shell_(shell), identifier_(std::move(identifier)) {}

  // The application identifier, such as "co.jorvstudio.main".
  const std::string& identifier() const { return identifier_; }

  // The platform's per-application data directory: the user data folder followed by the
  // identifier ($XDG_DATA_HOME, else $HOME/.local/share, on Linux; Library/Application Support
  // below HOME on macOS). Only works the path out; creates nothing.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

  // The running shell; null for handles made by tests that need only paths.
  Shell* shell() const { return shell_; }

  // The window with this label, if the shell has one (include shell/shell.h to use it).
  std::optional<Window> get_window(std::string_view label) const;

 private:
  Shell* shell_;
  std::string identifier_;
};

}  // namespace jorv::shell
