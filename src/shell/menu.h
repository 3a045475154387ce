#pragma once
// Menus as plain values: the program builds them, a backend shows them. The backend keeps its own
// copy, so a value handed over is never changed behind the program's back.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace jorv::shell {

// The shell's predefined items; the backend supplies their labels and actions.
enum class Predefined {
  separator,
  about,
  hide,
  hide_others,
  show_all,
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  maximize,
  fullscreen,
  services,
};

// What the About item shows besides its label.
struct AboutMetadata {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> copyright;  // the notice line
  bool operator==(const AboutMetadata&) const = default;
};

struct MenuItem {
  enum class Kind { normal, check, predefined, submenu };
  Kind kind = Kind::normal;
  std::string id;    // normal, check and submenu items
  std::string text;  // the label; predefined items use the shell's default when empty
  bool enabled = true;
  bool checked = false;                    // check items only
  std::optional<std::string> accelerator;  // such as "cmd+q"
  Predefined predefined = Predefined::separator;
  std::optional<AboutMetadata> about;  // the About item only
  std::vector<MenuItem> items;         // submenu items

  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

MenuItem normal_item(std::string id, std::string text, bool enabled = true,
                     std::optional<std::string> accelerator = std::nullopt);
MenuItem check_item(std::string id, std::string text, bool enabled, bool checked,
                    std::optional<std::string> accelerator = std::nullopt);
MenuItem predefined_item(Predefined which);
MenuItem about_item(AboutMetadata metadata);
MenuItem submenu(std::string text, bool enabled, std::vector<MenuItem> items);

// The shell's default application menu: a submenu named after the product, then File, Edit, View,
// Window and Help.
Menu default_app_menu(const std::string& product_name);

// Builds a menu of `items`; fails when two items that carry ids share one, since a menu event could
// then not tell them apart.
std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items);

// The default label of a predefined item ("About", "Hide Others" ...). `product` fills the About,
// Hide and Quit labels as the platform writes them.
std::string default_label(Predefined which, const std::string& product);

}  // namespace jorv::shell
