#pragma once
// The fixed record that the window shell starts from: who the application is, its one window, the
// page's content security policy, the self-updater's settings, the embedded assets, the default
// window icon and the operations granted to the page. Built once on the start-up thread by `inner`
// and read-only afterwards, so any thread may read it without locks.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/assets.h"
#include "config/grants.h"

namespace jorv::config {

// A semantic version: major.minor.patch[-pre][+build].
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the leading "-"; empty when there is none
  std::string build;  // without the leading "+"; empty when there is none
  bool operator==(const SemVer&) const = default;
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);
std::string to_string(const SemVer& version);

// An absolute URL split into its parts (enough for the development address).
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" at least
  bool operator==(const Url&) const = default;
};
std::expected<Url, std::string> parse_url(std::string_view text);
std::string to_string(const Url& url);

// The page a window shows: an outside URL, a path among the embedded assets, or a custom protocol.
struct WindowUrl {
  enum class Kind { external, app, custom_protocol };
  Kind kind = Kind::app;
  std::string value;
  bool operator==(const WindowUrl&) const = default;
};

struct PreventOverflowMargin {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using PreventOverflow = std::variant<bool, PreventOverflowMargin>;
enum class Theme { light, dark };
enum class TitleBarStyle { visible, transparent, overlay };
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<std::array<std::uint8_t, 4>> color;
};
struct Color {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
};
enum class BackgroundThrottling { disabled, suspend, throttle };
enum class ScrollBarStyle { default_style, fluent_overlay };

// The settings of one window, in the order and with the keys of the shell's window format.
struct WindowSettings {
  std::string label;
  bool create = true;
  WindowUrl url;
  std::optional<std::string> userAgent;
  bool dragDropEnabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> minWidth;
  std::optional<double> minHeight;
  std::optional<double> maxWidth;
  std::optional<double> maxHeight;
  std::optional<PreventOverflow> preventOverflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool alwaysOnBottom = false;
  bool alwaysOnTop = false;
  bool visibleOnAllWorkspaces = false;
  bool contentProtected = false;
  bool skipTaskbar = false;
  std::optional<std::string> windowClassname;
  std::optional<Theme> theme;
  TitleBarStyle titleBarStyle = TitleBarStyle::visible;
  std::optional<LogicalPosition> trafficLightPosition;
  bool hiddenTitle = false;
  bool acceptFirstMouse = false;
  std::optional<std::string> tabbingIdentifier;
  std::optional<std::string> additionalBrowserArgs;
  bool shadow = true;
  std::optional<WindowEffects> windowEffects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxyUrl;
  bool zoomHotkeysEnabled = false;
  bool browserExtensionsEnabled = false;
  bool useHttpsScheme = false;
  std::optional<bool> devtools;
  std::optional<Color> backgroundColor;
  std::optional<BackgroundThrottling> backgroundThrottling;
  bool javascriptDisabled = false;
  bool allowLinkPreview = true;
  bool disableInputAccessoryView = false;
  std::optional<std::string> dataDirectory;
  std::optional<std::array<std::uint8_t, 16>> dataStoreIdentifier;
  ScrollBarStyle scrollBarStyle = ScrollBarStyle::default_style;
};

// The 57 fields as a JSON object in their order, with the window format's keys (absent optionals
// are null). For inspection and tests; the shell reads the struct.
nlohmann::ordered_json to_json(const WindowSettings& window);

struct SecuritySettings {
  std::string csp;  // one policy text, directives joined by "; "
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
};

struct AppSettings {
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::optional<std::string> tray_icon;  // none: the setup step builds the menu-bar icon itself
  bool macos_private_api = false;
  bool with_global_page_api = false;
  bool enable_gtk_app_id = false;
};

// Carried: the page always comes from the embedded assets.
struct BuildSettings {
  Url dev_url;
  std::string frontend_dist;
};

struct BundleSettings {
  std::vector<std::string> icon;
  std::string macos_minimum_system_version;
};

struct AppConfiguration {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;  // "updater": the updater's settings
};

struct PackageMetadata {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string executable_name;
};

// Raw pixels: rows from the top, four bytes a pixel (red, green, blue, alpha).
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct BuildContext {
  AppConfiguration config;
  PackageMetadata package;
  EmbeddedAssetIndex assets;
  Icon default_window_icon;
  AccessAuthority authority;
};

// The content security policy text of the page (without the script hashes; the app scheme adds
// them).
std::string content_security_policy();

// The updater's settings: endpoints, pubkey and windows.installMode, keys in sorted order.
nlohmann::json updater_settings();

// The configuration alone (the first seven steps of building the context).
AppConfiguration make_app_configuration();

// Builds the whole context around `assets`. The run's start-up calls it once on a thread of its
// own. It has no error result: its only failure, a built-in version or address text that does not
// parse, cannot happen with the texts compiled in and throws std::runtime_error, which ends the
// start-up thread abnormally.
BuildContext inner(const EmbeddedAssetIndex& assets);

}  // namespace jorv::config
