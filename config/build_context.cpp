/*
 * Assembles the application's fixed configuration and everything built around it: window settings,
 * security policy, updater settings, package data, permissions, assets and icon. The entry point
 * is inner, which fills the configuration first and then takes the package name and version from
 * it. The version and URL parsers report bad text as an error value; the assembling code turns
 * such an error into an exception, since there the text is a constant of the program. The
 * to_string and to_json functions go the other way, from the values to text or JSON.
 */
#include "config/build_context.h"

#include <charconv>
#include <stdexcept>

#include "config/icons/icons.h"
#include "config/settings.h"

namespace jorv::config {
namespace {

// Tests the ASCII digits directly, so the locale has no say. Empty text counts as not being a
// number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "0" but refuses "01", a sign or a blank. `what` names the version part in the error
// message.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected("invalid " + std::string(what) + " number");
  if (s.size() > 1 && s.front() == '0') {
    return std::unexpected(std::string(what) + " number has a leading zero");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The text holds digits only by now, so what can still fail is a value above
  // 18446744073709551615.
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::unexpected(std::string(what) + " number too large");
  }
  return value;
}

// Dot-separated identifiers of letters, digits and "-"; numeric pre-release identifiers carry no
// leading zero.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  // Empty parts are refused wherever they stand; after a final dot, as in "rc.", the next round
  // finds an empty part and fails.
  if (s.empty()) return false;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (part.empty()) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    // "rc.01" is refused, while "rc.0" and "rc.0a" pass: a lone zero is fine, and a part with a
    // letter is not numeric. Build metadata is checked without this rule, so "+001" is valid.
    if (numeric_without_leading_zero && is_digits(part) && part.size() > 1 && part.front() == '0') {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Writes an absent value as an explicit null, so that its key stays in the object.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The settings of the one window that make_app_configuration lists. Members not assigned here keep
// the defaults of WindowSettings.
WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.create = true;
  w.url = WindowUrl{WindowUrl::Kind::app, "index.html"};
  w.dragDropEnabled = false;
  w.center = false;
  // Since the window is neither resizable nor maximizable, these two numbers are the size the page
  // has to be laid out for.
  w.width = 640;
  w.height = 460;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = true;
  w.title = "Jorv Studio";
  w.fullscreen = false;
  w.focus = true;
  w.focusable = true;
  w.transparent = false;
  w.maximized = false;
  w.visible = true;
  w.decorations = true;
  w.alwaysOnBottom = false;
  w.alwaysOnTop = true;
  w.visibleOnAllWorkspaces = false;
  w.contentProtected = false;
  w.skipTaskbar = true;
  w.titleBarStyle = TitleBarStyle::visible;
  w.hiddenTitle = true;
  w.acceptFirstMouse = false;
  w.shadow = true;
  w.incognito = false;
  w.zoomHotkeysEnabled = false;
  w.browserExtensionsEnabled = false;
  w.useHttpsScheme = false;
  w.devtools = true;
  w.javascriptDisabled = false;
  w.allowLinkPreview = true;
  w.disableInputAccessoryView = false;
  w.scrollBarStyle = ScrollBarStyle::default_style;
  return w;
}

// The bundle's "icons/32x32.png", rendered from the logomark when the program was built.
Icon default_window_icon() {
  // The icon is square, so one constant serves as both width and height; the pixel data has to
  // match it.
  auto rgba = icons::window_icon_rgba();
  return Icon{icons::kWindowIconSize, icons::kWindowIconSize, {rgba.begin(), rgba.end()}};
}

// For values built into the program: an error means a bad constant, and there is no caller who
// could supply a better one.
template <class T>
T or_throw(std::expected<T, std::string> value) {
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

}  // namespace

// Cuts the text from the back: build metadata, then pre-release, then the three numbers.
// "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc.1" and the version 1.2.3.
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  // The plus sign goes first because build metadata may contain a dash; otherwise "1.0.0+b-7"
  // would be split at that dash.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    if (!valid_identifiers(v.build, false)) return std::unexpected("invalid build metadata");
    text = text.substr(0, plus);
  }
  // The first dash separates; later ones belong to the pre-release, so "1.0.0-a-b" has "a-b".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    if (!valid_identifiers(v.pre, true)) return std::unexpected("invalid pre-release");
    text = text.substr(0, dash);
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return std::unexpected("version must have three parts: major.minor.patch");
    }
    parts[i] = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  // An empty part, as in "1..3", gets past the split and is refused here.
  auto major = parse_number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Puts the pre-release before the build metadata, the order parse_semver expects, so parsed text
// is given back unchanged.
std::string to_string(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

// Splits an absolute URL into scheme, host, port and path. Scheme and host are put in lower case,
// while the path keeps its spelling along with any query and fragment. No percent-decoding takes
// place.
std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::unexpected("relative URL without a base");
  Url url;
  for (char c : text.substr(0, sep)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return std::unexpected("invalid scheme");
    }
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(sep + 3);
  // The host and port end at the first of these characters, so a colon further on is not mistaken
  // for a port.
  const auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (url.path.front() != '/') url.path.insert(0, "/");
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint16_t value = 0;
    // The 16-bit target makes from_chars refuse anything above 65535, and the end check refuses
    // trailing characters such as "80a".
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) {
      return std::unexpected("invalid port number");
    }
    url.port = value;
    authority = authority.substr(0, colon);
  }
  // Checked after the port is cut off, so that ":80" also counts as having no host.
  if (authority.empty()) return std::unexpected("empty host");
  for (char c : authority)
    url.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return url;
}

// A port given in the URL is written even when it is the scheme's usual one, because parse_url
// does not drop it.
std::string to_string(const Url& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out + url.path;
}

// The ordered type keeps the keys in the order they are assigned here, so moving a line changes
// the output. Keys without a value are written as null rather than left out.
nlohmann::ordered_json to_json(const WindowSettings& w) {
  using J = nlohmann::ordered_json;
  // Uses the enum's numeric value as a position in the list. The names must therefore follow the
  // enumerators' order from zero, and a new enumerator needs a new name, or the access runs past
  // the list.
  auto text = [](auto e, std::initializer_list<const char*> names) {
    return J(*(names.begin() + static_cast<int>(e)));
  };
  J j = J::object();
  j["label"] = w.label;
  j["create"] = w.create;
  // Writes the address alone; whether it is an app path or another kind of URL is not recorded.
  j["url"] = w.url.value;
  j["userAgent"] = optional_json(w.userAgent);
  j["dragDropEnabled"] = w.dragDropEnabled;
  j["center"] = w.center;
  j["x"] = optional_json(w.x);
  j["y"] = optional_json(w.y);
  j["width"] = w.width;
  j["height"] = w.height;
  j["minWidth"] = optional_json(w.minWidth);
  j["minHeight"] = optional_json(w.minHeight);
  j["maxWidth"] = optional_json(w.maxWidth);
  j["maxHeight"] = optional_json(w.maxHeight);
  // Three forms are possible: null when unset, a plain true or false, or an object with the
  // margins.
  if (!w.preventOverflow) {
    j["preventOverflow"] = nullptr;
  } else if (const bool* on = std::get_if<bool>(&*w.preventOverflow)) {
    j["preventOverflow"] = *on;
  } else {
    const auto& m = std::get<PreventOverflowMargin>(*w.preventOverflow);
    j["preventOverflow"] = J{{"width", m.width}, {"height", m.height}};
  }
  j["resizable"] = w.resizable;
  j["maximizable"] = w.maximizable;
  j["minimizable"] = w.minimizable;
  j["closable"] = w.closable;
  j["title"] = w.title;
  j["fullscreen"] = w.fullscreen;
  j["focus"] = w.focus;
  j["focusable"] = w.focusable;
  j["transparent"] = w.transparent;
  j["maximized"] = w.maximized;
  j["visible"] = w.visible;
  j["decorations"] = w.decorations;
  j["alwaysOnBottom"] = w.alwaysOnBottom;
  j["alwaysOnTop"] = w.alwaysOnTop;
  j["visibleOnAllWorkspaces"] = w.visibleOnAllWorkspaces;
  j["contentProtected"] = w.contentProtected;
  j["skipTaskbar"] = w.skipTaskbar;
  j["windowClassname"] = optional_json(w.windowClassname);
  j["theme"] = w.theme ? text(*w.theme, {"Light", "Dark"}) : J(nullptr);
  j["titleBarStyle"] = text(w.titleBarStyle, {"Visible", "Transparent", "Overlay"});
  j["trafficLightPosition"] =
      w.trafficLightPosition ? J{{"x", w.trafficLightPosition->x}, {"y", w.trafficLightPosition->y}}
                             : J(nullptr);
  j["hiddenTitle"] = w.hiddenTitle;
  j["acceptFirstMouse"] = w.acceptFirstMouse;
  j["tabbingIdentifier"] = optional_json(w.tabbingIdentifier);
  j["additionalBrowserArgs"] = optional_json(w.additionalBrowserArgs);
  j["shadow"] = w.shadow;
  if (w.windowEffects) {
    const auto& e = *w.windowEffects;
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array of
    // arrays.
    j["windowEffects"] = J{{"effects", e.effects},
                           {"state", optional_json(e.state)},
                           {"radius", optional_json(e.radius)},
                           {"color", e.color ? J(*e.color) : J(nullptr)}};
  } else {
    j["windowEffects"] = nullptr;
  }
  j["incognito"] = w.incognito;
  j["parent"] = optional_json(w.parent);
  j["proxyUrl"] = optional_json(w.proxyUrl);
  j["zoomHotkeysEnabled"] = w.zoomHotkeysEnabled;
  j["browserExtensionsEnabled"] = w.browserExtensionsEnabled;
  j["useHttpsScheme"] = w.useHttpsScheme;
  j["devtools"] = optional_json(w.devtools);
  // Four numbers in the order red, green, blue, alpha.
  j["backgroundColor"] = w.backgroundColor
                             ? J::array({w.backgroundColor->red, w.backgroundColor->green,
                                         w.backgroundColor->blue, w.backgroundColor->alpha})
                             : J(nullptr);
  j["backgroundThrottling"] =
      w.backgroundThrottling ? text(*w.backgroundThrottling, {"disabled", "suspend", "throttle"})
                             : J(nullptr);
  j["javascriptDisabled"] = w.javascriptDisabled;
  j["allowLinkPreview"] = w.allowLinkPreview;
  j["disableInputAccessoryView"] = w.disableInputAccessoryView;
  j["dataDirectory"] = optional_json(w.dataDirectory);
  j["dataStoreIdentifier"] = w.dataStoreIdentifier ? J(*w.dataStoreIdentifier) : J(nullptr);
  j["scrollBarStyle"] = text(w.scrollBarStyle, {"default", "fluentOverlay"});
  return j;
}

// Joins the table into one policy line in the order given: a space before each source and "; "
// between directives, the form that policy_with_hashes in turn splits up.
std::string content_security_policy() {
  // Scripts have no 'unsafe-inline' here, so an inline script runs only if its hash is added to
  // the policy. Styles do have it, but browsers ignore 'unsafe-inline' in a directive that also
  // holds a hash, so adding a style hash would block the inline styles without one.
  const std::pair<const char*, std::vector<std::string>> directives[] = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "app:", "https:"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src",
       {"'self'", "ipc:", "http://localhost:3010", settings::kApiOrigin, "ws://localhost:*"}},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// The endpoints are built as an explicit array so that the single address stays a list. The
// doubled braces around installMode make "windows" an object with one key.
nlohmann::json updater_settings() {
  // nlohmann::json keeps object keys sorted, also in nested objects.
  return nlohmann::json{
      {"endpoints",
       nlohmann::json::array({std::string("https://") + settings::kUpdateHost + "/latest.json"})},
      {"pubkey", settings::kUpdaterPubkey},
      {"windows", {{"installMode", "passive"}}},
  };
}

// Throws std::runtime_error if the built-in development URL does not parse.
AppConfiguration make_app_configuration() {
  AppConfiguration c;
  c.product_name = "Jorv Studio";
  // Has to remain a valid semantic version with three numbers, because inner parses it and throws
  // otherwise.
  c.version = "1.0.4";
  c.identifier = "co.jorvstudio.main";
  c.app.windows = {main_window()};
  c.app.security.csp = content_security_policy();
  c.app.security.asset_protocol_enabled = false;
  c.build.dev_url = or_throw(parse_url("http://localhost:1420/"));
  c.build.frontend_dist = "../dist";
  c.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                   "icons/icon.icns", "icons/icon.ico"};
  c.bundle.macos_minimum_system_version = "10.13";
  c.plugins["updater"] = updater_settings();
  return c;
}

// Builds a new context on each call and throws if a built-in value does not parse.
BuildContext inner(const EmbeddedAssetIndex& assets) {
  BuildContext ctx;
  // Comes first, since the package name and version below are read from it. Both are dereferenced
  // without a test, which relies on make_app_configuration setting them.
  ctx.config = make_app_configuration();
  ctx.package.name = *ctx.config.product_name;
  ctx.package.version = or_throw(parse_semver(*ctx.config.version));
  ctx.package.authors = "Jorv Studio";
  ctx.package.description = "Jorv Studio app";
  ctx.package.executable_name = "JorvStudio";
  ctx.authority.catalogues = make_permission_catalogues();
  ctx.authority.grants = make_grant_table();
  // Copies the index but not what its spans refer to, such as the script hashes; that data has to
  // live as long as the context.
  ctx.assets = assets;
  ctx.default_window_icon = default_window_icon();
  return ctx;
}

}  // namespace jorv::config
