/*
 * Makes the GTK shell the backend that `create_backend` returns.
 */
#include "shell/backend.h"
#include "shell/gtk/gtk_shell.h"

namespace jorv::shell {

std::unique_ptr<Shell> create_backend(std::vector<std::string> args) {
  return std::make_unique<gtk::GtkShell>(std::move(args));
}

}  // namespace jorv::shell
