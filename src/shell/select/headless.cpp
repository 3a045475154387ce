/*
 * Makes the in-memory headless shell the backend that `create_backend` returns.
 */
#include "shell/backend.h"
#include "shell/headless/headless_shell.h"

namespace jorv::shell {

std::unique_ptr<Shell> create_backend(std::vector<std::string> args) {
  return std::make_unique<headless::HeadlessShell>(std::move(args));
}

}  // namespace jorv::shell
