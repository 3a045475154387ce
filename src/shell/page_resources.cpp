/*
 * Gives the page handles to images and menus and the operations that work on them, as plug-ins
 * built by one function around one shared handle table. A menu lives here as nodes that refer to
 * their children by handle, so the page can build and change it piece by piece. Only when the page
 * installs a menu are the nodes turned into the shell's Menu value and passed on; later changes to
 * the nodes need another install to show. Menu operations run one at a time under a lock of their
 * own, while the table has a second lock for single lookups and changes.
 */
#include "shell/plugins.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <variant>

#include "shell/plugin_ops.h"
#include "shell/png.h"
#include "support/fs/fs.h"

namespace jorv::shell {

using namespace ops;

namespace {

// A menu or menu item that the page made; children are other resources.
struct MenuNode {
  // Decides which operations accept the node. It is set at creation and changes afterwards only in
  // "create_default", which turns a submenu into the root menu.
  std::string kind;  // "Menu", "MenuItem", "Check", "Icon", "Predefined" or "Submenu"
  // What "get" searches by. "new" fills an empty one with the handle's number, so handle 7 gets
  // the id "7".
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  // Read only when the kind is "Predefined"; other nodes keep the separator default without
  // effect.
  Predefined predefined = Predefined::separator;
  std::optional<AboutMetadata> about;
  // Handles rather than pointers, in display order. A child may be closed while its number is
  // still listed here, so readers look each one up and cope with a miss. A menu that contains
  // itself also forms no ownership cycle this way.
  std::vector<std::uint32_t> items;
};

// The handles ("rid") the page holds for images and menus, shared by the plug-ins that make them
// and "plugin:resources|close" that releases them.
struct PageResources {
  using Resource = std::variant<Image, std::shared_ptr<MenuNode>>;
  // Guards the counter and the table for the length of one call, not the contents of the nodes.
  // Menu operations take `menus` first and this one inside it; keep that order.
  std::mutex mutex;
  // Held by every menu operation, since they change menus in place.
  std::mutex menus;
  // Counts up and is not wound back by close, so an old handle does not come to mean a newer
  // resource unless the 32-bit count wraps.
  std::uint32_t next_rid = 1;
  std::map<std::uint32_t, Resource> table;

  std::uint32_t add(Resource resource) {
    std::lock_guard lock(mutex);
    std::uint32_t rid = next_rid++;
    table.emplace(rid, std::move(resource));
    return rid;
  }
  // Returns a copy made under the lock. For an image that copies the pixels; for a menu it copies
  // the shared pointer, so the caller works on the same node as the table and keeps it alive even
  // if the page closes the handle meanwhile. An unknown handle and one of the other type give the
  // same error.
  template <typename T>
  std::expected<T, std::string> get(std::uint32_t rid) {
    std::lock_guard lock(mutex);
    auto found = table.find(rid);
    if (found == table.end() || !std::holds_alternative<T>(found->second)) {
      return std::unexpected("resource id invalid");
    }
    return std::get<T>(found->second);
  }
  // Drops only the table's hold on the resource. Returns false when the handle is not in the
  // table, so closing twice fails the second time.
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mutex);
    return table.erase(rid) > 0;
  }
};

// The names the page uses, matched exactly and with case. A new Predefined value needs a row here
// before the page can create it.
const std::pair<const char*, Predefined> kPredefinedNames[] = {
    {"Separator", Predefined::separator},
    {"About", Predefined::about},
    {"Hide", Predefined::hide},
    {"HideOthers", Predefined::hide_others},
    {"ShowAll", Predefined::show_all},
    {"Quit", Predefined::quit},
    {"CloseWindow", Predefined::close_window},
    {"Undo", Predefined::undo},
    {"Redo", Predefined::redo},
    {"Cut", Predefined::cut},
    {"Copy", Predefined::copy},
    {"Paste", Predefined::paste},
    {"SelectAll", Predefined::select_all},
    {"Minimize", Predefined::minimize},
    {"Maximize", Predefined::maximize},
    {"Fullscreen", Predefined::fullscreen},
    {"Services", Predefined::services},
};

bool is_container(const MenuNode& node) { return node.kind == "Menu" || node.kind == "Submenu"; }

// Also fails when the handle belongs to an image, since `get` checks the stored type.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_node(PageResources& resources,
                                                                const Json& args) {
  auto rid = rid_arg(args);
  if (!rid) return std::unexpected(rid.error());
  return resources.get<std::shared_ptr<MenuNode>>(*rid);
}

// The page names items as [rid, kind] pairs.
std::expected<std::uint32_t, std::string> item_rid(PageResources& resources, const Json& item) {
  // Only the first element counts; the kind comes from the stored node, not from what the page
  // claims. The longer triples made by item_ref therefore work as references too.
  if (!item.is_array() || item.empty() || !is_count(item[0])) {
    return std::unexpected(std::string("invalid menu item reference"));
  }
  auto rid = item[0].get<std::uint32_t>();
  auto node = resources.get<std::shared_ptr<MenuNode>>(rid);
  if (!node) return std::unexpected(node.error());
  // A root menu has no counterpart among the item kinds, so nesting must use "Submenu".
  if ((*node)->kind == "Menu") return std::unexpected(std::string("a menu cannot be an item"));
  return rid;
}

// Builds a node from the page's options without entering it in the table. The caller adds it, so
// options that are refused use up no handle.
std::expected<std::shared_ptr<MenuNode>, std::string> new_menu_node(PageResources& resources,
                                                                    const std::string& kind,
                                                                    const Json& options) {
  static const std::set<std::string> kinds = {"Menu", "MenuItem",   "Check",
                                              "Icon", "Predefined", "Submenu"};
  if (!kinds.contains(kind)) return std::unexpected("unknown menu item kind `" + kind + "`");
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  // Anything but an object, null included, counts as no options, and the defaults below apply.
  const Json opts = options.is_object() ? options : Json::object();
  node->id = opts.value("id", "");
  node->text = opts.value("text", "");
  node->enabled = opts.value("enabled", true);
  node->checked = opts.value("checked", false);
  // A value that is not a string is passed over here, whereas "set_accelerator" answers it with an
  // error.
  if (auto acc = opts.find("accelerator"); acc != opts.end() && acc->is_string()) {
    node->accelerator = acc->get<std::string>();
  }
  // The item comes as a bare name, such as "Quit", or as an object with one key, such as {"About":
  // {"name": "Demo"}}. The second form yields the name "About" and metadata with only `name` set.
  // With {"About": null} the name is found but `about` stays empty, so the item is later built
  // without metadata.
  if (kind == "Predefined") {
    auto item = opts.find("item");
    std::string name;
    if (item != opts.end() && item->is_string()) name = item->get<std::string>();
    if (item != opts.end() && item->is_object() && item->size() == 1) {
      name = item->begin().key();
      if (name == "About" && item->begin()->is_object()) {
        const Json& meta = *item->begin();
        AboutMetadata about;
        if (meta.contains("name") && meta["name"].is_string()) about.name = meta["name"];
        if (meta.contains("version") && meta["version"].is_string()) {
          about.version = meta["version"];
        }
        if (meta.contains("copyright") && meta["copyright"].is_string()) {
          about.copyright = meta["copyright"];
        }
        node->about = about;
      }
    }
    auto known = std::find_if(std::begin(kPredefinedNames), std::end(kPredefinedNames),
                              [&](const auto& entry) { return name == entry.first; });
    // A missing or malformed `item` leaves the name empty, which matches no row and ends here as
    // well.
    if (known == std::end(kPredefinedNames)) {
      return std::unexpected("unknown predefined menu item `" + name + "`");
    }
    node->predefined = known->second;
  }
  if (auto items = opts.find("items"); items != opts.end() && items->is_array()) {
    // Even an empty list is refused on a node that cannot hold items.
    if (!is_container(*node)) return std::unexpected(std::string("only menus hold items"));
    for (const Json& item : *items) {
      auto rid = item_rid(resources, item);
      if (!rid) return std::unexpected(rid.error());
      node->items.push_back(*rid);
    }
  }
  return node;
}

// The shell's menu value of a page menu, depth-limited so that a menu added to itself ends.
std::expected<MenuItem, std::string> to_menu_item(PageResources& resources, const MenuNode& node,
                                                  int depth = 0) {
  // The root is depth 0, so items down to depth 32 convert and one at 33 fails. A menu that
  // contains itself goes 1, 2, 3 and so on until it reaches that limit, and the error ends the
  // whole conversion.
  if (depth > 32) return std::unexpected(std::string("menus nest too deeply"));
  MenuItem item;
  // Predefined items take their own path: only the choice, the About metadata and the text carry
  // over. An empty text stays empty and so selects the shell's default label.
  if (node.kind == "Predefined") {
    item = node.about ? about_item(*node.about) : predefined_item(node.predefined);
    item.text = node.text;
    return item;
  }
  // "Icon" and "MenuItem" both become normal items. So does the root "Menu", which does no harm
  // because to_menu keeps only its children.
  item.kind = node.kind == "Check"     ? MenuItem::Kind::check
              : node.kind == "Submenu" ? MenuItem::Kind::submenu
                                       : MenuItem::Kind::normal;
  item.id = node.id;
  item.text = node.text;
  item.enabled = node.enabled;
  // Masks the mark for other kinds, since "new" accepts `checked` for any of them.
  item.checked = node.kind == "Check" && node.checked;
  item.accelerator = node.accelerator;
  for (std::uint32_t rid : node.items) {
    auto child = resources.get<std::shared_ptr<MenuNode>>(rid);
    if (!child) continue;  // released by the page meanwhile
    auto converted = to_menu_item(resources, **child, depth + 1);
    if (!converted) return converted;
    item.items.push_back(std::move(*converted));
  }
  return item;
}

// Converts the root as if it were an item, then keeps its children and drops the rest.
std::expected<Menu, std::string> to_menu(PageResources& resources, const MenuNode& node) {
  if (node.kind != "Menu") return std::unexpected(std::string("the resource is not a menu"));
  auto root = to_menu_item(resources, node);
  if (!root) return std::unexpected(root.error());
  // make_menu refuses repeated ids. A normal item appended in two places has the same id in both,
  // so such a menu can be built by the page but not installed.
  return make_menu(std::move(root->items));
}

// A page handle of the shell's own menu value.
std::uint32_t add_menu_item(PageResources& resources, const MenuItem& item) {
  auto node = std::make_shared<MenuNode>();
  // The reverse of the mapping in to_menu_item. No value of the shell leads back to "Icon".
  switch (item.kind) {
    case MenuItem::Kind::normal:
      node->kind = "MenuItem";
      break;
    case MenuItem::Kind::check:
      node->kind = "Check";
      break;
    case MenuItem::Kind::predefined:
      node->kind = "Predefined";
      break;
    case MenuItem::Kind::submenu:
      node->kind = "Submenu";
      break;
  }
  // Copied as it is: unlike in "new", an empty id is not replaced by the handle's number.
  node->id = item.id;
  node->text = item.text;
  node->enabled = item.enabled;
  node->checked = item.checked;
  node->accelerator = item.accelerator;
  node->predefined = item.predefined;
  node->about = item.about;
  // Children enter the table before their parent, so the parent has the highest number of its
  // subtree when nothing else adds in between. Each child gets a handle of its own that the page
  // can close separately.
  for (const MenuItem& child : item.items) node->items.push_back(add_menu_item(resources, child));
  return resources.add(node);
}

// The triple from which the page rebuilds its object for an item, for example [7, "open",
// "MenuItem"].
Json item_ref(std::uint32_t rid, const MenuNode& node) {
  return Json::array({rid, node.id, node.kind});
}

}  // namespace

// Each call makes a new table. The operations that use it share ownership through their captures,
// so it lives as long as one of them does.
std::vector<Plugin> page_resource_plugins() {
  auto resources = std::make_shared<PageResources>();

  Plugin resources_plugin;
  resources_plugin.name = "resources";
  resources_plugin.operations["close"] =
      sync_op([resources](const AppHandle&, const Json& args) -> Reply {
        auto rid = rid_arg(args);
        if (!rid) return std::unexpected(rid.error());
        // Takes the table's lock but not `menus`, so a handle can vanish while a menu operation is
        // running. That is why the menu code checks its child lookups.
        if (!resources->close(*rid)) return std::unexpected("resource id invalid");
        return Json();
      });

  Plugin image;
  image.name = "image";
  // Takes the expected value itself, so a decoding error passes straight through to the page. On
  // success the answer is the new handle.
  auto add_image = [resources](std::expected<Image, std::string> made) -> Reply {
    if (!made) return std::unexpected(made.error());
    return resources->add(std::move(*made));
  };
  image.operations["new"] = sync_op([add_image](const AppHandle&, const Json& args) -> Reply {
    auto rgba = args.find("rgba");
    auto width = args.find("width");
    auto height = args.find("height");
    if (rgba == args.end() || !rgba->is_array() || width == args.end() || !is_count(*width) ||
        height == args.end() || !is_count(*height)) {
      return std::unexpected("missing or invalid arguments `rgba`, `width` and `height`");
    }
    Image made;
    made.width = width->get<std::uint32_t>();
    made.height = height->get<std::uint32_t>();
    // Four numbers per pixel: a 2 by 3 image needs 24. Widening the first factor keeps the product
    // out of 32-bit arithmetic, where 65536 by 65536 would wrap to 0.
    if (rgba->size() != std::uint64_t{made.width} * made.height * 4) {
      return std::unexpected("the pixels do not match the image's width and height");
    }
    made.rgba.reserve(rgba->size());
    for (const Json& byte : *rgba) {
      // Compared at 64 bits before narrowing; read as a byte at once, 256 would turn into 0.
      if (!is_count(byte) || byte.get<std::uint64_t>() > 255) {
        return std::unexpected("invalid argument `rgba`");
      }
      made.rgba.push_back(byte.get<std::uint8_t>());
    }
    return add_image(std::move(made));
  });
  image.operations["from_bytes"] =
      sync_op([add_image](const AppHandle&, const Json& args) -> Reply {
        auto bytes = args.find("bytes");
        if (bytes == args.end() || !bytes->is_array()) {
          return std::unexpected("missing or invalid argument `bytes`");
        }
        std::vector<std::uint8_t> data;
        for (const Json& byte : *bytes) {
          if (!is_count(byte) || byte.get<std::uint64_t>() > 255) {
            return std::unexpected("invalid argument `bytes`");
          }
          data.push_back(byte.get<std::uint8_t>());
        }
        // Here the numbers are the bytes of a PNG file, not pixels, and the size comes from
        // decoding them.
        return add_image(decode_png(data));
      });
  image.operations["from_path"] = sync_op([add_image](const AppHandle&, const Json& args) -> Reply {
    auto path = string_arg(args, "path");
    if (!path) return std::unexpected(path.error());
    auto bytes = fs::read_bytes(*path);
    if (!bytes) return std::unexpected(bytes.error());
    // The span only views `bytes`, which stays alive until decoding is done.
    return add_image(
        decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
  });
  image.operations["rgba"] = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto rid = rid_arg(args);
    if (!rid) return std::unexpected(rid.error());
    auto found = resources->get<Image>(*rid);
    if (!found) return std::unexpected(found.error());
    // Works on a copy of the image and sends each byte as a number in an array, so the cost grows
    // with the pixel count.
    return Json(found->rgba);
  });
  image.operations["size"] = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto rid = rid_arg(args);
    if (!rid) return std::unexpected(rid.error());
    auto found = resources->get<Image>(*rid);
    if (!found) return std::unexpected(found.error());
    return Json{{"width", found->width}, {"height", found->height}};
  });

  Plugin menu;
  menu.name = "menu";
  menu.operations["new"] = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto kind = string_arg(args, "kind");
    if (!kind) return std::unexpected(kind.error());
    auto node = new_menu_node(*resources, *kind, args.value("options", Json::object()));
    if (!node) return std::unexpected(node.error());
    std::uint32_t rid = resources->add(*node);
    // Possible only after `add`, which chooses the number. The table shares this node, so the id
    // written here is what later lookups see.
    if ((*node)->id.empty()) (*node)->id = std::to_string(rid);
    return Json::array({rid, (*node)->id});
  });
  menu.operations["create_default"] =
      sync_op([resources](const AppHandle& handle, const Json&) -> Reply {
        if (!handle.shell()) return std::unexpected("the shell is not running");
        // add_menu_item takes a single item, so the default menus are wrapped in a temporary
        // submenu. The stored node is then relabelled as the "Menu" that to_menu demands.
        MenuItem root;
        root.kind = MenuItem::Kind::submenu;
        root.items = default_app_menu(handle.shell()->spec().product_name).items;
        auto rid = add_menu_item(*resources, root);
        auto node = resources->get<std::shared_ptr<MenuNode>>(rid).value();
        node->kind = "Menu";
        node->id = std::to_string(rid);
        return Json::array({rid, node->id});
      });
  // Adds items at `position` (append: the end; prepend: the start).
  auto add_items =
      [resources](
          std::function<std::expected<std::size_t, std::string>(const MenuNode&, const Json&)>
              where) {
        // Resolves the menu, then all references, then the position, and changes the list only
        // after that. One bad reference therefore leaves the menu as it was. The new items go in
        // as a block in their given order: prepending a and b to a menu holding c gives a, b, c.
        // `where` must return at most the list's size.
        return sync_op([resources, where](const AppHandle&, const Json& args) -> Reply {
          auto node = menu_node(*resources, args);
          if (!node) return std::unexpected(node.error());
          if (!is_container(**node)) return std::unexpected("only menus hold items");
          // Absent items count as an empty list, and the call succeeds without a change.
          Json items = args.value("items", Json::array());
          if (!items.is_array()) return std::unexpected("invalid argument `items`");
          std::vector<std::uint32_t> rids;
          for (const Json& item : items) {
            auto rid = item_rid(*resources, item);
            if (!rid) return std::unexpected(rid.error());
            rids.push_back(*rid);
          }
          auto at = where(**node, args);
          if (!at) return std::unexpected(at.error());
          (*node)->items.insert((*node)->items.begin() + static_cast<std::ptrdiff_t>(*at),
                                rids.begin(), rids.end());
          return Json();
        });
      };
  menu.operations["append"] =
      add_items([](const MenuNode& n, const Json&) -> std::expected<std::size_t, std::string> {
        return n.items.size();
      });
  menu.operations["prepend"] = add_items(
      [](const MenuNode&, const Json&) -> std::expected<std::size_t, std::string> { return 0; });
  menu.operations["insert"] =
      add_items([](const MenuNode& n, const Json& args) -> std::expected<std::size_t, std::string> {
        auto position = args.find("position");
        // A position equal to the size is allowed and appends: with three items, 0 to 3 are valid.
        // "remove_at" stops one earlier, since it needs an item at that place.
        if (position == args.end() || !is_count(*position) ||
            position->get<std::size_t>() > n.items.size()) {
          return std::unexpected("missing or invalid argument `position`");
        }
        return position->get<std::size_t>();
      });
  menu.operations["remove"] = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto node = menu_node(*resources, args);
    if (!node) return std::unexpected(node.error());
    auto item = args.find("item");
    if (item == args.end() || !item->is_array() || item->empty() || !is_count((*item)[0])) {
      return std::unexpected("missing or invalid argument `item`");
    }
    auto& items = (*node)->items;
    // Compares handles without a table lookup, so an item already closed can still be taken out.
    // If the item is listed twice, only the first entry goes, and its handle stays open for reuse.
    auto found = std::find(items.begin(), items.end(), (*item)[0].get<std::uint32_t>());
    if (found == items.end()) return std::unexpected("the item is not in this menu");
    items.erase(found);
    return Json();
  });
  menu.operations["remove_at"] = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto node = menu_node(*resources, args);
    if (!node) return std::unexpected(node.error());
    auto position = args.find("position");
    auto& items = (*node)->items;
    if (position == args.end() || !is_count(*position) ||
        position->get<std::size_t>() >= items.size()) {
      return Json();  // nothing there
    }
    // Copied out before the erase, which removes the element it is read from.
    std::uint32_t rid = items[position->get<std::size_t>()];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(position->get<std::size_t>()));
    auto removed = resources->get<std::shared_ptr<MenuNode>>(rid);
    // The page gets the removed item back, or null if its handle was closed earlier. The entry is
    // gone in both cases.
    return removed ? item_ref(rid, **removed) : Json();
  });
  menu.operations["items"] = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto node = menu_node(*resources, args);
    if (!node) return std::unexpected(node.error());
    Json items = Json::array();
    // Closed children are left out of the answer but still take a place in the stored list, which
    // is the one "insert" and "remove_at" count.
    for (std::uint32_t rid : (*node)->items) {
      if (auto child = resources->get<std::shared_ptr<MenuNode>>(rid)) {
        items.push_back(item_ref(rid, **child));
      }
    }
    return items;
  });
  menu.operations["get"] = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto node = menu_node(*resources, args);
    if (!node) return std::unexpected(node.error());
    auto id = string_arg(args, "id");
    if (!id) return std::unexpected(id.error());
    // Looks at direct children only, not inside submenus, and returns the first match. No match
    // answers null rather than an error.
    for (std::uint32_t rid : (*node)->items) {
      auto child = resources->get<std::shared_ptr<MenuNode>>(rid);
      if (child && (*child)->id == *id) return item_ref(rid, **child);
    }
    return Json();
  });
  // Reads or sets one field of an item.
  auto field = [resources](std::function<Reply(MenuNode&, const Json&)> run) {
    // Finds the node and hands `run` a reference to it; the local shared pointer keeps the node
    // alive for the length of the call.
    return sync_op([resources, run](const AppHandle&, const Json& args) -> Reply {
      auto node = menu_node(*resources, args);
      if (!node) return std::unexpected(node.error());
      return run(**node, args);
    });
  };
  // The stored text, which is empty for a predefined item that uses the default label.
  menu.operations["text"] = field([](MenuNode& n, const Json&) -> Reply { return n.text; });
  menu.operations["set_text"] = field([](MenuNode& n, const Json& args) -> Reply {
    auto text = string_arg(args, "text");
    if (!text) return std::unexpected(text.error());
    n.text = *text;
    return Json();
  });
  menu.operations["is_enabled"] =
      field([](MenuNode& n, const Json&) -> Reply { return n.enabled; });
  menu.operations["set_enabled"] = field([](MenuNode& n, const Json& args) -> Reply {
    auto enabled = args.find("enabled");
    if (enabled == args.end() || !enabled->is_boolean()) {
      return std::unexpected("missing or invalid argument `enabled`");
    }
    n.enabled = enabled->get<bool>();
    return Json();
  });
  menu.operations["is_checked"] = field([](MenuNode& n, const Json&) -> Reply {
    if (n.kind != "Check") return std::unexpected("only check items have a mark");
    return n.checked;
  });
  menu.operations["set_checked"] = field([](MenuNode& n, const Json& args) -> Reply {
    if (n.kind != "Check") return std::unexpected("only check items have a mark");
    auto checked = args.find("checked");
    if (checked == args.end() || !checked->is_boolean()) {
      return std::unexpected("missing or invalid argument `checked`");
    }
    n.checked = checked->get<bool>();
    return Json();
  });
  menu.operations["set_accelerator"] = field([](MenuNode& n, const Json& args) -> Reply {
    auto accelerator = args.find("accelerator");
    // Leaving the argument out clears the shortcut just as null does. A string is stored without
    // being parsed here.
    if (accelerator == args.end() || accelerator->is_null()) {
      n.accelerator.reset();
    } else if (accelerator->is_string()) {
      n.accelerator = accelerator->get<std::string>();
    } else {
      return std::unexpected("invalid argument `accelerator`");
    }
    return Json();
  });
  // The shell's menus carry no icons; an icon item shows as a plain one.
  menu.operations["set_icon"] = field([](MenuNode& n, const Json&) -> Reply {
    if (n.kind != "Icon") return std::unexpected("only icon items have an icon");
    return Json();
  });
  // Converts the nodes as they stand at this moment and hands over a separate value. If the
  // conversion fails, the shell is not called and its present menu is not touched.
  auto install_menu = sync_op([resources](const AppHandle& handle, const Json& args) -> Reply {
    if (!handle.shell()) return std::unexpected("the shell is not running");
    auto node = menu_node(*resources, args);
    if (!node) return std::unexpected(node.error());
    auto built = to_menu(*resources, **node);
    if (!built) return std::unexpected(built.error());
    auto set = handle.shell()->set_app_menu(std::move(*built));
    if (!set) return std::unexpected(set.error());
    return Json();
  });
  // One menu bar serves every window here, so a window's menu is the application's.
  menu.operations["set_as_app_menu"] = install_menu;
  menu.operations["set_as_window_menu"] = install_menu;
  // The Help and Window menus of the macOS menu bar: this shell's menus have no such roles.
  auto mac_role = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto node = menu_node(*resources, args);
    if (!node) return std::unexpected(node.error());
    if ((*node)->kind != "Submenu") return std::unexpected("only a submenu takes that role");
    return Json();
  });
  menu.operations["set_as_help_menu_for_nsapp"] = mac_role;
  menu.operations["set_as_windows_menu_for_nsapp"] = mac_role;
  // Goes through `field`, so a bad handle is reported before the refusal.
  menu.operations["popup"] = field([](MenuNode&, const Json&) -> Reply {
    return std::unexpected("pop-up menus are not known to this shell");
  });

  // Wraps what is registered so far, so this loop must stay after the last menu operation; one
  // added below it would run without the lock. The mutex is not recursive: an operation must not
  // call another wrapped one, or it would wait for itself.
  for (auto& [name, operation] : menu.operations) {
    operation = [resources, run = std::move(operation)](const AppHandle& app, const Json& args,
                                                        Answer answer) {
      std::lock_guard lock(resources->menus);
      run(app, args, std::move(answer));
    };
  }

  // The menu-bar icon is the program's own, made at start-up; the page may not add or change one.
  Plugin tray;
  tray.name = "tray";
  // Checks the argument, then answers null whatever the id, which tells the page that no such icon
  // was found.
  tray.operations["get_by_id"] = sync_op([](const AppHandle&, const Json& args) -> Reply {
    auto id = string_arg(args, "id");
    if (!id) return std::unexpected(id.error());
    return Json();
  });
  tray.operations["remove_by_id"] = sync_op([](const AppHandle&, const Json& args) -> Reply {
    auto id = string_arg(args, "id");
    if (!id) return std::unexpected(id.error());
    // False means that nothing was removed.
    return false;
  });
  // Accepted without effect, whatever the arguments.
  tray.operations["set_temp_dir_path"] =
      sync_op([](const AppHandle&, const Json&) -> Reply { return Json(); });
  for (const char* name :
       {"new", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_title", "set_tooltip", "set_visible"}) {
    // The operations exist only to refuse, so the page gets this reason instead of an error about
    // an unknown operation.
    tray.operations[name] = sync_op([](const AppHandle&, const Json&) -> Reply {
      return std::unexpected("the menu-bar icon belongs to the program; the page cannot change it");
    });
  }

  std::vector<Plugin> plugins;
  // Goes through pointers so that the plug-ins can be moved; a braced list of the plug-ins
  // themselves would copy them. The locals must not be used after this.
  for (Plugin* p : {&resources_plugin, &image, &menu, &tray}) plugins.push_back(std::move(*p));
  return plugins;
}

}  // namespace jorv::shell
