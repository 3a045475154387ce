#include "shell/plugins.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <variant>

#include "shell/png.h"
#include "shell/single_instance.h"
#include "support/fs/fs.h"

namespace jorv::shell {

namespace {

std::string string_or(const nlohmann::json& args, const char* key, std::string fallback) {
  auto found = args.find(key);
  if (found != args.end() && found->is_string()) return found->get<std::string>();
  return fallback;
}

std::string working_directory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The shell's own version, as "plugin:app|shell_version" reports it.
constexpr char kShellVersion[] = "1.0.0";

using Json = nlohmann::json;
using Reply = std::expected<Json, std::string>;

void reply(const Answer& answer, Reply result) {
  answer(result ? CallResult(json_text(*result)) : std::unexpected(result.error()));
}

// An operation that answers at once with a JSON value or a rejection text.
Operation sync_op(std::function<Reply(const AppHandle&, const Json&)> run) {
  return [run](const AppHandle& app, const Json& args, Answer answer) {
    reply(answer, run(app, args));
  };
}

std::expected<std::string, std::string> string_arg(const Json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    return std::unexpected("missing or invalid argument `" + std::string(key) + "`");
  }
  return found->get<std::string>();
}

// A count or handle: a whole number from 0, however the JSON reader typed it.
bool is_count(const Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::expected<std::uint32_t, std::string> rid_arg(const Json& args, const char* key = "rid") {
  auto found = args.find(key);
  if (found == args.end() || !is_count(*found)) {
    return std::unexpected("missing or invalid argument `" + std::string(key) + "`");
  }
  return found->get<std::uint32_t>();
}

// A menu or menu item that the page made; children are other resources.
struct MenuNode {
  std::string kind;  // "Menu", "MenuItem", "Check", "Icon", "Predefined" or "Submenu"
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  Predefined predefined = Predefined::separator;
  std::optional<AboutMetadata> about;
  std::vector<std::uint32_t> items;
};

// The handles ("rid") the page holds for images and menus, shared by the plug-ins that make them
// and "plugin:resources|close" that releases them.
struct PageResources {
  using Resource = std::variant<Image, std::shared_ptr<MenuNode>>;
  std::mutex mutex;
  // Held by every menu operation, since they change menus in place.
  std::mutex menus;
  std::uint32_t next_rid = 1;
  std::map<std::uint32_t, Resource> table;

  std::uint32_t add(Resource resource) {
    std::lock_guard lock(mutex);
    std::uint32_t rid = next_rid++;
    table.emplace(rid, std::move(resource));
    return rid;
  }
  template <typename T>
  std::expected<T, std::string> get(std::uint32_t rid) {
    std::lock_guard lock(mutex);
    auto found = table.find(rid);
    if (found == table.end() || !std::holds_alternative<T>(found->second)) {
      return std::unexpected("resource id invalid");
    }
    return std::get<T>(found->second);
  }
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mutex);
    return table.erase(rid) > 0;
  }
};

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

std::expected<std::shared_ptr<MenuNode>, std::string> menu_node(PageResources& resources,
                                                                const Json& args) {
  auto rid = rid_arg(args);
  if (!rid) return std::unexpected(rid.error());
  return resources.get<std::shared_ptr<MenuNode>>(*rid);
}

// The page names items as [rid, kind] pairs.
std::expected<std::uint32_t, std::string> item_rid(PageResources& resources, const Json& item) {
  if (!item.is_array() || item.empty() || !is_count(item[0])) {
    return std::unexpected(std::string("invalid menu item reference"));
  }
  auto rid = item[0].get<std::uint32_t>();
  auto node = resources.get<std::shared_ptr<MenuNode>>(rid);
  if (!node) return std::unexpected(node.error());
  if ((*node)->kind == "Menu") return std::unexpected(std::string("a menu cannot be an item"));
  return rid;
}

std::expected<std::shared_ptr<MenuNode>, std::string> new_menu_node(PageResources& resources,
                                                                    const std::string& kind,
                                                                    const Json& options) {
  static const std::set<std::string> kinds = {"Menu", "MenuItem",   "Check",
                                              "Icon", "Predefined", "Submenu"};
  if (!kinds.contains(kind)) return std::unexpected("unknown menu item kind `" + kind + "`");
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  const Json opts = options.is_object() ? options : Json::object();
  node->id = opts.value("id", "");
  node->text = opts.value("text", "");
  node->enabled = opts.value("enabled", true);
  node->checked = opts.value("checked", false);
  if (auto acc = opts.find("accelerator"); acc != opts.end() && acc->is_string()) {
    node->accelerator = acc->get<std::string>();
  }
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
    if (known == std::end(kPredefinedNames)) {
      return std::unexpected("unknown predefined menu item `" + name + "`");
    }
    node->predefined = known->second;
  }
  if (auto items = opts.find("items"); items != opts.end() && items->is_array()) {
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
  if (depth > 32) return std::unexpected(std::string("menus nest too deeply"));
  MenuItem item;
  if (node.kind == "Predefined") {
    item = node.about ? about_item(*node.about) : predefined_item(node.predefined);
    item.text = node.text;
    return item;
  }
  item.kind = node.kind == "Check"     ? MenuItem::Kind::check
              : node.kind == "Submenu" ? MenuItem::Kind::submenu
                                       : MenuItem::Kind::normal;
  item.id = node.id;
  item.text = node.text;
  item.enabled = node.enabled;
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

std::expected<Menu, std::string> to_menu(PageResources& resources, const MenuNode& node) {
  if (node.kind != "Menu") return std::unexpected(std::string("the resource is not a menu"));
  auto root = to_menu_item(resources, node);
  if (!root) return std::unexpected(root.error());
  return make_menu(std::move(root->items));
}

// A page handle of the shell's own menu value.
std::uint32_t add_menu_item(PageResources& resources, const MenuItem& item) {
  auto node = std::make_shared<MenuNode>();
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
  node->id = item.id;
  node->text = item.text;
  node->enabled = item.enabled;
  node->checked = item.checked;
  node->accelerator = item.accelerator;
  node->predefined = item.predefined;
  node->about = item.about;
  for (const MenuItem& child : item.items) node->items.push_back(add_menu_item(resources, child));
  return resources.add(node);
}

Json item_ref(std::uint32_t rid, const MenuNode& node) {
  return Json::array({rid, node.id, node.kind});
}

std::expected<WindowSpec, std::string> window_spec(const AppHandle& handle, const Json& args) {
  std::string label = string_or(args, "label", "main");
  if (!handle.shell()) return std::unexpected("the shell is not running");
  for (const WindowSpec& spec : handle.shell()->spec().windows) {
    if (spec.label == label && handle.shell()->has_window(label)) return spec;
  }
  return std::unexpected("window not found");
}

// A well-known folder of the page's path API, by its number there.
std::expected<std::filesystem::path, std::string> base_directory(const AppHandle& app, int which) {
  auto env_or = [](const char* name, const std::filesystem::path& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::filesystem::path(value) : fallback;
  };
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || home_env[0] != '/') return std::unexpected("no home folder");
  const std::filesystem::path home = home_env;
  const auto config = env_or("XDG_CONFIG_HOME", home / ".config");
  const auto data = env_or("XDG_DATA_HOME", home / ".local" / "share");
  const auto cache = env_or("XDG_CACHE_HOME", home / ".cache");
  switch (which) {
    case 2:  // cache
      return cache;
    case 3:  // config
      return config;
    case 4:  // data
    case 5:  // local data
      return data;
    case 6:  // documents
      return home / "Documents";
    case 7:  // downloads
      return home / "Downloads";
    case 12:  // temporary files
      return env_or("TMPDIR", "/tmp");
    case 13:  // the application's configuration
      return config / app.identifier();
    case 14:  // the application's data
    case 15:  // the application's local data
      return data / app.identifier();
    case 16:  // the application's cache
      return cache / app.identifier();
    case 17:  // the application's logs
      return data / app.identifier() / "logs";
    case 18:  // desktop
      return home / "Desktop";
    case 21:  // home
      return home;
    default:
      return std::unexpected("unknown path");
  }
}

}  // namespace

Plugin single_instance_plugin(SecondInstanceFn on_second) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.init = [on_second](const AppHandle& app) -> Result {
    Shell* shell = app.shell();
    SecondLaunch self{shell ? shell->args() : std::vector<std::string>{}, working_directory()};
    AppHandle handle = app;
    auto outcome = acquire_single_instance(single_instance_socket_path(app.identifier()), self,
                                           [handle, on_second](SecondLaunch launch) {
                                             if (on_second)
                                               on_second(handle, std::move(launch.args),
                                                         std::move(launch.cwd));
                                           });
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->handed_over) {
      // The running instance has the arguments; this start ends before any window exists.
      std::cout.flush();
      std::exit(0);
    }
    if (shell) {
      std::shared_ptr<SingleInstanceListener> listener = std::move(outcome->listener);
      shell->add_exit_hook([listener] { listener->close(); });
    }
    return {};
  };
  return plugin;
}

Plugin process_plugin() {
  Plugin plugin;
  plugin.name = "process";
  plugin.operations["exit"] = [](const AppHandle& app, const nlohmann::json& args, Answer answer) {
    int code = 0;
    if (auto given = args.find("code"); given != args.end() && given->is_number_integer()) {
      code = given->get<int>();
    }
    answer(std::string("null"));
    if (app.shell()) app.shell()->exit(code);
  };
  plugin.operations["restart"] = [](const AppHandle& app, const nlohmann::json&, Answer answer) {
    if (!app.shell()) return answer(std::unexpected("the shell is not running"));
    auto restarted = app.shell()->restart();
    // Only a failed restart comes back here.
    answer(std::unexpected(restarted.error()));
  };
  return plugin;
}

Plugin opener_plugin(Opener opener) {
  Plugin plugin;
  plugin.name = "opener";
  plugin.init = [opener](const AppHandle& app) -> Result {
    if (app.shell()) app.shell()->opener = opener;
    return {};
  };
  plugin.operations["open_url"] = [opener](const AppHandle&, const nlohmann::json& args,
                                           Answer answer) {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      return answer(std::unexpected("missing or invalid argument `url`"));
    }
    std::optional<std::string> with;
    if (auto given = args.find("with"); given != args.end() && given->is_string()) {
      with = given->get<std::string>();
    }
    auto opened = opener.open_url(url->get<std::string>(), with);
    answer(opened ? CallResult(std::string("null")) : std::unexpected(opened.error()));
  };
  plugin.operations["reveal_item_in_dir"] = [opener](const AppHandle&, const nlohmann::json& args,
                                                     Answer answer) {
    auto path = args.find("path");
    if (path == args.end() || !path->is_string()) {
      return answer(std::unexpected("missing or invalid argument `path`"));
    }
    auto shown = opener.reveal_item_in_dir(path->get<std::string>());
    answer(shown ? CallResult(std::string("null")) : std::unexpected(shown.error()));
  };
  return plugin;
}

Plugin http_plugin() {
  Plugin plugin;
  plugin.name = "http";
  return plugin;
}

Plugin launch_at_login_plugin(LaunchAtLogin facility) {
  Plugin plugin;
  plugin.name = "autostart";
  plugin.init = [facility](const AppHandle& app) -> Result {
    if (app.shell()) app.shell()->launch_at_login = facility;
    return {};
  };
  auto done = [](Result result, const Answer& answer) {
    answer(result ? CallResult(std::string("null")) : std::unexpected(result.error()));
  };
  plugin.operations["enable"] = [facility, done](const AppHandle&, const nlohmann::json&,
                                                 Answer answer) {
    done(facility.enable(), answer);
  };
  plugin.operations["disable"] = [facility, done](const AppHandle&, const nlohmann::json&,
                                                  Answer answer) {
    done(facility.disable(), answer);
  };
  plugin.operations["is_enabled"] = [facility](const AppHandle&, const nlohmann::json&,
                                               Answer answer) {
    auto enabled = facility.is_enabled();
    answer(enabled ? CallResult(json_text(*enabled)) : std::unexpected(enabled.error()));
  };
  return plugin;
}

std::vector<Plugin> core_plugins() {
  auto resources = std::make_shared<PageResources>();

  Plugin app;
  app.name = "app";
  auto spec_text = [](std::string AppSpec::*member) {
    return [member](const AppHandle& handle, const nlohmann::json&, Answer answer) {
      if (!handle.shell()) return answer(std::unexpected("the shell is not running"));
      answer(json_text(handle.shell()->spec().*member));
    };
  };
  app.operations["name"] = spec_text(&AppSpec::product_name);
  app.operations["version"] = spec_text(&AppSpec::version);
  app.operations["identifier"] = spec_text(&AppSpec::identifier);
  app.operations["shell_version"] = [](const AppHandle&, const nlohmann::json&, Answer answer) {
    answer(json_text(kShellVersion));
  };
  app.operations["bundle_type"] = [](const AppHandle&, const nlohmann::json&, Answer answer) {
    answer(std::string("null"));
  };
  for (const char* name : {"register_listener", "remove_listener"}) {
    app.operations[name] = [](const AppHandle&, const nlohmann::json&, Answer answer) {
      answer(std::string("null"));
    };
  }

  Plugin event;
  event.name = "event";
  auto emit = [](const AppHandle& handle, const nlohmann::json& args, Answer answer) {
    auto name = args.find("event");
    if (name == args.end() || !name->is_string()) {
      return answer(std::unexpected("missing or invalid argument `event`"));
    }
    if (!handle.shell()) return answer(std::unexpected("the shell is not running"));
    nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    auto sent = handle.shell()->emit(name->get<std::string>(), payload);
    answer(sent ? CallResult(std::string("null")) : std::unexpected(sent.error()));
  };
  event.operations["emit"] = emit;
  event.operations["emit_to"] = emit;
  // The page's bridge keeps its listeners itself; the native side only hands out their ids.
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  event.operations["listen"] = [next_id](const AppHandle&, const nlohmann::json&, Answer answer) {
    answer(json_text(next_id->fetch_add(1)));
  };
  event.operations["unlisten"] = [](const AppHandle&, const nlohmann::json&, Answer answer) {
    answer(std::string("null"));
  };

  Plugin window;
  window.name = "window";
  auto spec_value = [](std::function<Json(const WindowSpec&)> read) {
    return sync_op([read](const AppHandle& handle, const Json& args) -> Reply {
      auto spec = window_spec(handle, args);
      if (!spec) return std::unexpected(spec.error());
      return read(*spec);
    });
  };
  window.operations["title"] = spec_value([](const WindowSpec& w) { return w.title; });
  window.operations["is_resizable"] = spec_value([](const WindowSpec& w) { return w.resizable; });
  window.operations["is_maximizable"] =
      spec_value([](const WindowSpec& w) { return w.maximizable; });
  window.operations["is_minimizable"] =
      spec_value([](const WindowSpec& w) { return w.minimizable; });
  window.operations["is_closable"] = spec_value([](const WindowSpec& w) { return w.closable; });
  window.operations["is_decorated"] = spec_value([](const WindowSpec& w) { return w.decorations; });
  window.operations["is_always_on_top"] =
      spec_value([](const WindowSpec& w) { return w.always_on_top; });
  // The shell neither maximises, minimises nor fills the screen with a window, and never disables
  // one; a window that cannot be resized keeps its configured size, in logical pixels at scale 1.
  window.operations["is_enabled"] = spec_value([](const WindowSpec&) { return true; });
  window.operations["is_maximized"] = spec_value([](const WindowSpec&) { return false; });
  window.operations["is_minimized"] = spec_value([](const WindowSpec&) { return false; });
  window.operations["is_fullscreen"] = spec_value([](const WindowSpec&) { return false; });
  window.operations["scale_factor"] = spec_value([](const WindowSpec&) { return 1.0; });
  window.operations["theme"] = spec_value([](const WindowSpec&) { return Json(); });
  auto size = [](const WindowSpec& w) { return Json{{"width", w.width}, {"height", w.height}}; };
  window.operations["inner_size"] = spec_value(size);
  window.operations["outer_size"] = spec_value(size);
  auto unknown = [](const char* what) {
    return sync_op([what](const AppHandle& handle, const Json& args) -> Reply {
      auto spec = window_spec(handle, args);
      if (!spec) return std::unexpected(spec.error());
      return std::unexpected(std::string(what) + " is not known to this shell");
    });
  };
  window.operations["inner_position"] = unknown("the window's position");
  window.operations["outer_position"] = unknown("the window's position");
  window.operations["cursor_position"] = unknown("the cursor's position");
  window.operations["start_dragging"] = unknown("dragging a window");
  // No monitor is known: the page's API reads "none" for these.
  window.operations["available_monitors"] =
      spec_value([](const WindowSpec&) { return Json::array(); });
  for (const char* name : {"current_monitor", "primary_monitor", "monitor_from_point"}) {
    window.operations[name] = spec_value([](const WindowSpec&) { return Json(); });
  }
  window.operations["internal_toggle_maximize"] =
      sync_op([](const AppHandle& handle, const Json& args) -> Reply {
        auto spec = window_spec(handle, args);
        if (!spec) return std::unexpected(spec.error());
        if (spec->maximizable) return std::unexpected("maximising is not known to this shell");
        return Json();  // not maximizable: the toggle does nothing, as the title bar's
      });
  // The page fills the whole window, so the window's own background never shows.
  window.operations["set_background_color"] = spec_value([](const WindowSpec&) { return Json(); });
  window.operations["get_all_windows"] = sync_op([](const AppHandle& handle, const Json&) -> Reply {
    if (!handle.shell()) return std::unexpected("the shell is not running");
    Json labels = Json::array();
    for (const WindowSpec& spec : handle.shell()->spec().windows) {
      if (handle.shell()->has_window(spec.label)) labels.push_back(spec.label);
    }
    return labels;
  });
  window.operations["is_visible"] = [](const AppHandle& handle, const nlohmann::json& args,
                                       Answer answer) {
    if (!handle.shell()) return answer(std::unexpected("the shell is not running"));
    auto visible = handle.shell()->window_is_visible(string_or(args, "label", "main"));
    answer(visible ? CallResult(json_text(*visible)) : std::unexpected(visible.error()));
  };
  window.operations["is_focused"] = [](const AppHandle& handle, const nlohmann::json& args,
                                       Answer answer) {
    if (!handle.shell()) return answer(std::unexpected("the shell is not running"));
    auto focused = handle.shell()->window_is_focused(string_or(args, "label", "main"));
    answer(focused ? CallResult(json_text(*focused)) : std::unexpected(focused.error()));
  };
  window.operations["close"] = [](const AppHandle& handle, const nlohmann::json& args,
                                  Answer answer) {
    if (!handle.shell()) return answer(std::unexpected("the shell is not running"));
    // A close from the page is a close request like the title bar's: the program decides.
    std::string label = string_or(args, "label", "main");
    if (!handle.shell()->has_window(label)) return answer(std::unexpected("window not found"));
    if (handle.shell()->deliver_window_event(label, WindowEvent::Kind::close_requested)) {
      handle.shell()->window_hide(label);
    }
    answer(std::string("null"));
  };

  // Each window shows one web view of the same label that fills it.
  Plugin webview;
  webview.name = "webview";
  webview.operations["get_all_webviews"] =
      sync_op([](const AppHandle& handle, const Json&) -> Reply {
        if (!handle.shell()) return std::unexpected("the shell is not running");
        Json views = Json::array();
        for (const WindowSpec& spec : handle.shell()->spec().windows) {
          if (!handle.shell()->has_window(spec.label)) continue;
          views.push_back({{"label", spec.label}, {"windowLabel", spec.label}});
        }
        return views;
      });
  webview.operations["webview_position"] = spec_value([](const WindowSpec&) {
    return Json{{"x", 0}, {"y", 0}};
  });
  webview.operations["webview_size"] = spec_value(size);
  webview.operations["internal_toggle_devtools"] = unknown("the developer tools");

  Plugin resources_plugin;
  resources_plugin.name = "resources";
  resources_plugin.operations["close"] =
      sync_op([resources](const AppHandle&, const Json& args) -> Reply {
        auto rid = rid_arg(args);
        if (!rid) return std::unexpected(rid.error());
        if (!resources->close(*rid)) return std::unexpected("resource id invalid");
        return Json();
      });

  Plugin image;
  image.name = "image";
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
    if (rgba->size() != std::uint64_t{made.width} * made.height * 4) {
      return std::unexpected("the pixels do not match the image's width and height");
    }
    made.rgba.reserve(rgba->size());
    for (const Json& byte : *rgba) {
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
        return add_image(decode_png(data));
      });
  image.operations["from_path"] = sync_op([add_image](const AppHandle&, const Json& args) -> Reply {
    auto path = string_arg(args, "path");
    if (!path) return std::unexpected(path.error());
    auto bytes = fs::read_bytes(*path);
    if (!bytes) return std::unexpected(bytes.error());
    return add_image(
        decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
  });
  image.operations["rgba"] = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto rid = rid_arg(args);
    if (!rid) return std::unexpected(rid.error());
    auto found = resources->get<Image>(*rid);
    if (!found) return std::unexpected(found.error());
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
    if ((*node)->id.empty()) (*node)->id = std::to_string(rid);
    return Json::array({rid, (*node)->id});
  });
  menu.operations["create_default"] =
      sync_op([resources](const AppHandle& handle, const Json&) -> Reply {
        if (!handle.shell()) return std::unexpected("the shell is not running");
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
        return sync_op([resources, where](const AppHandle&, const Json& args) -> Reply {
          auto node = menu_node(*resources, args);
          if (!node) return std::unexpected(node.error());
          if (!is_container(**node)) return std::unexpected("only menus hold items");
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
    std::uint32_t rid = items[position->get<std::size_t>()];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(position->get<std::size_t>()));
    auto removed = resources->get<std::shared_ptr<MenuNode>>(rid);
    return removed ? item_ref(rid, **removed) : Json();
  });
  menu.operations["items"] = sync_op([resources](const AppHandle&, const Json& args) -> Reply {
    auto node = menu_node(*resources, args);
    if (!node) return std::unexpected(node.error());
    Json items = Json::array();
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
    for (std::uint32_t rid : (*node)->items) {
      auto child = resources->get<std::shared_ptr<MenuNode>>(rid);
      if (child && (*child)->id == *id) return item_ref(rid, **child);
    }
    return Json();
  });
  // Reads or sets one field of an item.
  auto field = [resources](std::function<Reply(MenuNode&, const Json&)> run) {
    return sync_op([resources, run](const AppHandle&, const Json& args) -> Reply {
      auto node = menu_node(*resources, args);
      if (!node) return std::unexpected(node.error());
      return run(**node, args);
    });
  };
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
  menu.operations["popup"] = field([](MenuNode&, const Json&) -> Reply {
    return std::unexpected("pop-up menus are not known to this shell");
  });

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
  tray.operations["get_by_id"] = sync_op([](const AppHandle&, const Json& args) -> Reply {
    auto id = string_arg(args, "id");
    if (!id) return std::unexpected(id.error());
    return Json();
  });
  tray.operations["remove_by_id"] = sync_op([](const AppHandle&, const Json& args) -> Reply {
    auto id = string_arg(args, "id");
    if (!id) return std::unexpected(id.error());
    return false;
  });
  tray.operations["set_temp_dir_path"] =
      sync_op([](const AppHandle&, const Json&) -> Reply { return Json(); });
  for (const char* name :
       {"new", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_title", "set_tooltip", "set_visible"}) {
    tray.operations[name] = sync_op([](const AppHandle&, const Json&) -> Reply {
      return std::unexpected("the menu-bar icon belongs to the program; the page cannot change it");
    });
  }

  Plugin path;
  path.name = "path";
  auto path_op = [](std::function<Reply(const std::filesystem::path&, const Json&)> run) {
    return sync_op([run](const AppHandle&, const Json& args) -> Reply {
      auto given = string_arg(args, "path");
      if (!given) return std::unexpected(given.error());
      return run(*given, args);
    });
  };
  path.operations["basename"] =
      path_op([](const std::filesystem::path& p, const Json& args) -> Reply {
        std::string name =
            p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
        if (name.empty()) return std::unexpected("the path has no final component");
        std::string ext = args.value("ext", "");
        if (!ext.empty() && name.ends_with(ext) && name.size() > ext.size()) {
          name.resize(name.size() - ext.size());
        }
        return name;
      });
  path.operations["dirname"] = path_op([](const std::filesystem::path& p, const Json&) -> Reply {
    std::filesystem::path trimmed = p.has_filename() ? p : p.parent_path();
    if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) {
      return std::unexpected("the path has no parent");
    }
    return trimmed.parent_path().string();
  });
  path.operations["extname"] = path_op([](const std::filesystem::path& p, const Json&) -> Reply {
    std::string ext = p.extension().string();
    if (ext.empty()) return std::unexpected("the path has no extension");
    return ext.substr(1);
  });
  path.operations["is_absolute"] =
      path_op([](const std::filesystem::path& p, const Json&) -> Reply { return p.is_absolute(); });
  path.operations["normalize"] = path_op([](const std::filesystem::path& p, const Json&) -> Reply {
    std::string normal = p.lexically_normal().string();
    return normal.empty() ? "." : normal;
  });
  auto paths_arg = [](const Json& args) -> std::expected<std::filesystem::path, std::string> {
    auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array()) {
      return std::unexpected("missing or invalid argument `paths`");
    }
    std::filesystem::path joined;
    for (const Json& part : *paths) {
      if (!part.is_string()) return std::unexpected("invalid argument `paths`");
      joined /= part.get<std::string>();
    }
    return joined;
  };
  path.operations["join"] = sync_op([paths_arg](const AppHandle&, const Json& args) -> Reply {
    auto joined = paths_arg(args);
    if (!joined) return std::unexpected(joined.error());
    std::string normal = joined->lexically_normal().string();
    return normal.empty() ? "." : normal;
  });
  path.operations["resolve"] = sync_op([paths_arg](const AppHandle&, const Json& args) -> Reply {
    auto joined = paths_arg(args);
    if (!joined) return std::unexpected(joined.error());
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec.message());
    return (cwd / *joined).lexically_normal().string();
  });
  path.operations["resolve_directory"] =
      sync_op([](const AppHandle& app, const Json& args) -> Reply {
        auto directory = args.find("directory");
        if (directory == args.end() || !directory->is_number_integer()) {
          return std::unexpected("missing or invalid argument `directory`");
        }
        auto base = base_directory(app, directory->get<int>());
        if (!base) return std::unexpected(base.error());
        std::filesystem::path rest = args.value("path", "");
        if (rest.is_absolute() || rest.lexically_normal().string().starts_with("..")) {
          return std::unexpected("the path must stay inside its folder");
        }
        return (rest.empty() ? *base : *base / rest).lexically_normal().string();
      });

  std::vector<Plugin> plugins;
  for (Plugin* p :
       {&app, &event, &window, &webview, &resources_plugin, &image, &menu, &tray, &path}) {
    plugins.push_back(std::move(*p));
  }
  return plugins;
}

}  // namespace jorv::shell
