/*
 * Carries out the one-time start-up work in a fixed order: Dock policy, application menu, launch
 * at login, tray icon and menu, hiding the window, clearing leftovers and finally starting the
 * bridge. A failure in building or installing a menu, decoding the icon or creating the tray
 * returns at once, so the later steps, the bridge included, do not happen. Preference and
 * launch-at-login failures are passed over. The tray's events go to the handlers, which match menu
 * items by the ids given here.
 */
#include "lib/setup_app.h"

#include <sys/stat.h>

#include <ctime>

#include "lib/handlers.h"
#include "lib/prefs.h"
#include "lib/tray_icon.h"
#include "login/data_dir.h"
#include "shell/png.h"
#include "support/fs/fs.h"
#include "tools/leftovers.h"

namespace jorv::lib {

bool has_autostart_arg(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // The whole argument must match: "--autostart=1" does not count.
    if (arg == kAutostartArg) return true;
  }
  return false;
}

std::string about_notice(int year) {
  return "Copyright \u00a9 2024\u2013" + std::to_string(year) + " " + std::string(kProductName);
}

int local_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // `tm_year` counts from 1900, so 126 becomes 2026.
  return local.tm_year + 1900;
}

shell::Result setup_app(const shell::AppHandle& app, const std::function<void()>& spawn_server) {
  using shell::MenuItem;
  using shell::Predefined;
  shell::Shell* shell = app.shell();
  if (shell == nullptr) return std::unexpected("the shell is not running");
  const std::string product(kProductName);

  bool autostart = has_autostart_arg(shell->args());
  // Both conditions are needed: a start by hand keeps the Dock icon even when the preference is
  // on.
  if (autostart && read_prefs(app)) {
    (void)shell->set_activation_policy(shell::ActivationPolicy::accessory);
  }

  // The product's own submenu goes in front of the default menu, in place of its first submenu.
  auto menu = shell->app_menu();
  if (!menu) return std::unexpected(menu.error());
  // If the default menu is empty or starts with something other than a submenu, nothing is removed
  // and the product's submenu is simply put in front.
  if (!menu->items.empty() && menu->items.front().kind == MenuItem::Kind::submenu) {
    menu->items.erase(menu->items.begin());
  }
  MenuItem about = shell::about_item({product, shell->spec().version, about_notice(local_year())});
  MenuItem product_menu = shell::submenu(
      product, true,
      {about, shell::predefined_item(Predefined::separator),
       shell::predefined_item(Predefined::hide), shell::predefined_item(Predefined::hide_others),
       shell::predefined_item(Predefined::show_all), shell::predefined_item(Predefined::separator),
       shell::predefined_item(Predefined::quit)});
  menu->items.insert(menu->items.begin(), std::move(product_menu));
  if (auto set = shell->set_app_menu(*menu); !set) return set;

  // Until "Launch in background" writes prefs.json, every start switches launch at login on.
  if (auto dir = login::get_jorv_studio_dir(app)) {
    // State files are replaced through temporaries, which a killed run leaves behind.
    fs::remove_stale_temporaries(*dir);
    struct stat info {};
    // Any failure of `stat` counts as a missing file. The file's existence decides here, not its
    // content, so a stored false also ends the automatic enabling.
    if (::stat((*dir / "prefs.json").c_str(), &info) != 0 && shell->launch_at_login) {
      (void)shell->launch_at_login->enable();
    }
  }

  bool in_background = read_prefs(app);
  bool start_on_login = false;
  // Asked after the step above, so a first start that has just enabled launch at login shows the
  // item checked. A failed query shows it unchecked.
  if (shell->launch_at_login) {
    auto enabled = shell->launch_at_login->is_enabled();
    start_on_login = enabled && *enabled;
  }

  // The ids must stay equal to the strings compared in `handle_tray_menu_event`; an id it does not
  // know does nothing.
  MenuItem start_on_login_item =
      shell::check_item("start_on_login", "Start on login", true, start_on_login);
  MenuItem launch_in_background_item =
      shell::check_item("launch_in_background", "Launch in background", true, in_background);
  MenuItem check_for_updates_item =
      shell::normal_item("check_for_updates", "Check for Updates\u2026");
  MenuItem documentation_item = shell::normal_item("documentation", "Documentation");
  MenuItem first_separator = shell::predefined_item(Predefined::separator);
  MenuItem second_separator = shell::predefined_item(Predefined::separator);
  MenuItem quit_item = shell::normal_item("quit", "Quit " + product, true, std::string("cmd+q"));
  auto tray_menu = shell::make_menu({check_for_updates_item, documentation_item, first_separator,
                                     start_on_login_item, launch_in_background_item,
                                     second_separator, quit_item});
  if (!tray_menu) return std::unexpected(tray_menu.error());

  auto icon = shell::decode_png(tray_icon_png());
  if (!icon) return std::unexpected("the menu-bar icon could not be decoded: " + icon.error());
  shell::TraySpec tray;
  tray.icon = std::move(*icon);
  tray.icon_as_template = true;
  tray.symbolic_icon = std::string(tray_icon_symbolic_svg());
  tray.menu = std::move(*tray_menu);
  // Leaves the left click to `handle_tray_icon_event`, which opens the window.
  tray.show_menu_on_left_click = false;
  tray.on_menu_event = handle_tray_menu_event;
  tray.on_icon_event = handle_tray_icon_event;
  if (auto made = shell->create_tray(std::move(tray)); !made) return made;

  if (autostart && read_prefs(app)) {
    if (auto window = app.get_window(kMainWindow)) (void)window->hide();
  }

  tools::recover_tool_leftovers();
  // An empty function is allowed and starts no bridge. Leftovers are dealt with first, before the
  // bridge can run.
  if (spawn_server) spawn_server();
  return {};
}

}  // namespace jorv::lib
