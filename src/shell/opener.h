#pragma once
// Opening addresses with the system's default handler (browser, mail program), detached from the
// program and without a shell in between.
//
// Thread safety: the functions share no state; callable from any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace jorv::shell {

struct Opener {
  // Opens `url` with `with` (a program) or, when absent, the system's default handler.
  std::function<std::expected<void, std::string>(const std::string& url,
                                                 const std::optional<std::string>& with)>
      open_url;
  // Shows the file in the file manager.
  std::function<std::expected<void, std::string>(const std::filesystem::path& path)>
      reveal_item_in_dir;
};

// The program and arguments that open `url`: the platform's opener ("open" on macOS, "xdg-open"
// elsewhere), or `with` given the address as its one argument.
std::vector<std::string> open_url_command(const std::string& url,
                                          const std::optional<std::string>& with);

// Starts `argv` (looked up on PATH) in a session of its own and does not wait for it; fails with
// the system's error text when the program cannot be started.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// The opener that spawns the platform's programs.
Opener system_opener();

// The page script that hands links to the opener: a primary click without Command or Option on an
// http, https, mailto or tel link that has the target "_blank" or is clicked with Ctrl or Shift.
extern const char* const kLinkOpenerScript;

}  // namespace jorv::shell
