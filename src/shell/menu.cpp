/*
 * Builds menus as plain value trees: small constructors fill one MenuItem each, and submenus own
 * their children. Menus from a caller's items go through make_menu, which rejects repeated ids,
 * while default_app_menu assembles a fixed menu from predefined items that carry no id. Labels for
 * predefined items are not stored in them; default_label supplies the text from the kind and the
 * product name.
 */
#include "shell/menu.h"

#include <set>

namespace jorv::shell {

MenuItem normal_item(std::string id, std::string text, bool enabled,
                     std::optional<std::string> accelerator) {
  MenuItem item;
  item.kind = MenuItem::Kind::normal;
  item.id = std::move(id);
  item.text = std::move(text);
  item.enabled = enabled;
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem check_item(std::string id, std::string text, bool enabled, bool checked,
                    std::optional<std::string> accelerator) {
  // Starts from a normal item so that the shared fields are filled in one place; the kind must
  // then be overwritten.
  MenuItem item = normal_item(std::move(id), std::move(text), enabled, std::move(accelerator));
  item.kind = MenuItem::Kind::check;
  item.checked = checked;
  return item;
}

MenuItem predefined_item(Predefined which) {
  MenuItem item;
  item.kind = MenuItem::Kind::predefined;
  item.predefined = which;
  return item;
}

// The metadata travels in the item itself, beside the predefined kind.
MenuItem about_item(AboutMetadata metadata) {
  MenuItem item = predefined_item(Predefined::about);
  item.about = std::move(metadata);
  return item;
}

// No id is set, so choosing by id addresses the children and not the submenu.
MenuItem submenu(std::string text, bool enabled, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = MenuItem::Kind::submenu;
  item.text = std::move(text);
  item.enabled = enabled;
  item.items = std::move(items);
  return item;
}

Menu default_app_menu(const std::string& product_name) {
  using P = Predefined;
  // Makes a fresh separator for each use, as every entry in the tree is its own value.
  auto sep = [] { return predefined_item(P::separator); };
  Menu menu;
  menu.items.push_back(submenu(product_name, true,
                               {about_item(AboutMetadata{product_name, std::nullopt, std::nullopt}),
                                sep(), predefined_item(P::services), sep(),
                                predefined_item(P::hide), predefined_item(P::hide_others),
                                predefined_item(P::show_all), sep(), predefined_item(P::quit)}));
  menu.items.push_back(submenu("File", true, {predefined_item(P::close_window)}));
  menu.items.push_back(submenu(
      "Edit", true,
      {predefined_item(P::undo), predefined_item(P::redo), sep(), predefined_item(P::cut),
       predefined_item(P::copy), predefined_item(P::paste), predefined_item(P::select_all)}));
  menu.items.push_back(submenu("View", true, {predefined_item(P::fullscreen)}));
  // Close Window stands here as well as under File; with no id on either, the two do not clash.
  menu.items.push_back(submenu("Window", true,
                               {predefined_item(P::minimize), predefined_item(P::maximize), sep(),
                                predefined_item(P::close_window)}));
  menu.items.push_back(submenu("Help", true, {}));
  return menu;
}

namespace {

// The same set is passed down through the recursion, so ids are compared across the whole tree:
// "open" at the top and "open" inside a submenu clash, because the second insert reports false.
// Empty ids are skipped, since predefined items and submenus share them.
void collect_ids(const std::vector<MenuItem>& items, std::set<std::string>& seen, bool& clash) {
  for (const MenuItem& item : items) {
    if (!item.id.empty() && !seen.insert(item.id).second) clash = true;
    collect_ids(item.items, seen, clash);
  }
}

}  // namespace

std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items) {
  std::set<std::string> seen;
  bool clash = false;
  // Must run before the items are moved into the menu. Unique ids matter because a choice is
  // reported by id alone, and a lookup that stops at the first match would never reach a second
  // item.
  collect_ids(items, seen, clash);
  if (clash) return std::unexpected("a menu item id is used twice");
  return Menu{std::move(items)};
}

std::string default_label(Predefined which, const std::string& product) {
  // With no default case, compilers can warn when a new enumerator lacks a label. The return after
  // the switch covers values outside the enumeration.
  switch (which) {
    case Predefined::separator:
      return "";
    case Predefined::about:
      return "About " + product;
    case Predefined::hide:
      return "Hide " + product;
    case Predefined::hide_others:
      return "Hide Others";
    case Predefined::show_all:
      return "Show All";
    case Predefined::quit:
      return "Quit " + product;
    case Predefined::close_window:
      return "Close Window";
    case Predefined::undo:
      return "Undo";
    case Predefined::redo:
      return "Redo";
    case Predefined::cut:
      return "Cut";
    case Predefined::copy:
      return "Copy";
    case Predefined::paste:
      return "Paste";
    case Predefined::select_all:
      return "Select All";
    case Predefined::minimize:
      return "Minimize";
    case Predefined::maximize:
      return "Zoom";
    case Predefined::fullscreen:
      return "Toggle Full Screen";
    case Predefined::services:
      return "Services";
  }
  return "";
}

}  // namespace jorv::shell
