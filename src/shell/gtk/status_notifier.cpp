/*
 * Publishes a tray icon on the session bus and keeps it registered with the desktop's watcher.
 * create() connects, exports the item and its menu, then requests a bus name and starts looking
 * out for the watcher. From there GLib's callbacks drive a State passed to them as raw user data:
 * name acquired and watcher appeared both lead to try_register(), whose asynchronous reply sets
 * `registered` and reaches the owner through report(). Panels read the item through property() and
 * send clicks through on_method_call(). The destructor has to stop these callbacks before State
 * goes.
 */
#include "shell/gtk/status_notifier.h"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include "shell/gtk/gobject_ptr.h"

namespace jorv::shell::gtk {

namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

// GDBus rejects calls and property reads that this XML does not declare, so the handlers below see
// only these names. A property added here needs its own branch in property(): without one it is
// answered with an empty string, whatever type is declared.
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const {
    if (info != nullptr) g_dbus_node_info_unref(info);
  }
};

}  // namespace

struct StatusNotifier::State {
  StatusNotifierSpec spec;
  StatusNotifierCallbacks callbacks;
  std::string bus_name;
  gobject_ptr<GDBusConnection> connection;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node;
  gobject_ptr<GtkMenu> menu;
  gobject_ptr<DbusmenuServer> menu_server;
  // Ties a pending registration call to this State's lifetime; see on_registered().
  gobject_ptr<GCancellable> cancellable{g_cancellable_new()};
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  bool name_owned = false;
  std::string watcher_owner;  // empty while no watcher is on the bus
  bool registered = false;
  bool watcher_reported = false;
  bool last_reported = false;

  // Passes on changes only. `watcher_reported` lets the very first report through even when it is
  // false: with `last_reported` starting as false, the owner would otherwise never hear that no
  // watcher was there at startup.
  void report(bool held) {
    if (watcher_reported && last_reported == held) return;
    watcher_reported = true;
    last_reported = held;
    if (callbacks.on_watcher) callbacks.on_watcher(held);
  }

  // Registers once both the item's name is ours and a watcher is there to take it.
  void try_register() {
    // The name and the watcher can turn up in either order, so both handlers call this and the
    // earlier call returns here.
    if (!name_owned || watcher_owner.empty() || registered) return;
    // Addressed to the watcher's unique bus name, so the call goes to the instance that appeared
    // and not to a successor that has taken over the well-known name.
    g_dbus_connection_call(connection.get(), watcher_owner.c_str(), kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(), on_registered,
                           this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    gerror_ptr error(raw);
    // A cancelled call still completes, possibly after the destructor has freed State, so `data`
    // must not be touched before this check.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<State*>(data);
    if (reply != nullptr) g_variant_unref(reply);
    // `reply` is only compared with null here, as its reference has already been dropped. Any
    // failure other than cancellation counts as not registered and is reported as false.
    self->registered = reply != nullptr;
    self->report(self->registered);
  }

  // Builds the icon as a list of at most one pixmap; without pixels the list is empty, and a panel
  // has only the icon name to go by.
  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (!spec.rgba.empty()) {
      // The protocol's pixels are ARGB32 in network byte order.
      std::vector<std::uint8_t> argb(spec.rgba.size());
      // Moves alpha to the front of each pixel: RGBA 10, 20, 30, 255 becomes 255, 10, 20, 30. The
      // bound `i + 3` stops the loop before an incomplete last pixel.
      for (std::size_t i = 0; i + 3 < spec.rgba.size(); i += 4) {
        argb[i] = spec.rgba[i + 3];
        argb[i + 1] = spec.rgba[i];
        argb[i + 2] = spec.rgba[i + 1];
        argb[i + 3] = spec.rgba[i + 2];
      }
      // The array copies the bytes, so `argb` may go out of scope afterwards.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(spec.width),
                            static_cast<gint32>(spec.height), bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Returns a new floating value for each read, which GDBus takes over.
  GVariant* property(const gchar* name) const {
    std::string_view p(name);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(spec.id.c_str());
    if (p == "Title") return g_variant_new_string(spec.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(spec.icon_name.c_str());
    if (p == "IconThemePath") return g_variant_new_string(spec.icon_theme_path.c_str());
    if (p == "IconPixmap") return pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
      // An empty array has no element to take its type from, so the element type is given
      // explicitly.
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (p == "ToolTip") {
      // The tooltip text travels in the title field; the icon name, the pixmaps and the longer
      // description stay empty.
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           spec.tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(spec.item_is_menu);
    if (p == "Menu") return g_variant_new_object_path(kStatusNotifierMenuPath);
    // The remaining names: OverlayIconName, AttentionIconName and AttentionMovieName are empty.
    return g_variant_new_string("");
  }
};

namespace {

using State = StatusNotifier::State;

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<State*>(data);
  // Replying first ends the panel's call before the callback runs, so the panel does not wait
  // while, say, a menu opens.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  std::string_view name(method);
  const std::function<void(int, int)>* callback = nullptr;
  if (name == "Activate") callback = &self->callbacks.activate;
  if (name == "SecondaryActivate") callback = &self->callbacks.secondary_activate;
  if (name == "ContextMenu") callback = &self->callbacks.context_menu;
  // Scroll leaves here too, which matters because its arguments are "(is)" and would not fit the
  // "(ii)" read below.
  if (callback == nullptr || !*callback) return;
  gint32 x = 0, y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  (*callback)(x, y);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer data) {
  return static_cast<State*>(data)->property(name);
}

// There is no setter because every property in the XML is read-only.
const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<State*>(data);
  self->name_owned = true;
  self->try_register();
}

// `watcher_owner` is kept, so if the name comes back on_name_acquired() can register again at
// once.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<State*>(data);
  self->name_owned = false;
  self->registered = false;
  self->report(false);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* self = static_cast<State*>(data);
  // A new owner means a restarted watcher that knows nothing of the item yet.
  self->watcher_owner = owner;
  self->registered = false;
  self->try_register();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<State*>(data);
  self->watcher_owner.clear();
  self->registered = false;
  self->report(false);
}

}  // namespace

// Any early return frees State through its unique_ptr; nothing has been owned or watched by then.
std::expected<std::unique_ptr<StatusNotifier>, std::string> StatusNotifier::create(
    StatusNotifierSpec spec, GtkMenu* menu, StatusNotifierCallbacks callbacks) {
  auto state = std::make_unique<State>();
  state->spec = std::move(spec);
  state->callbacks = std::move(callbacks);

  GError* raw = nullptr;
  state->connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!state->connection) {
    gerror_ptr error(raw);
    return std::unexpected(std::string("no session bus: ") + (error ? error->message : ""));
  }
  state->node.reset(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
  // State's address is handed to GLib here and below. It stays valid when the unique_ptr is moved
  // into the StatusNotifier, since State itself does not move.
  state->object_id = g_dbus_connection_register_object(
      state->connection.get(), kStatusNotifierPath,
      g_dbus_node_info_lookup_interface(state->node.get(), kItemInterface), &kVTable, state.get(),
      nullptr, &raw);
  if (state->object_id == 0) {
    gerror_ptr error(raw);
    return std::unexpected(std::string("the menu-bar icon could not be exported: ") +
                           (error ? error->message : ""));
  }

  // The exported menu follows the GTK menu: a click over D-Bus activates the GTK item.
  state->menu.reset(GTK_MENU(g_object_ref_sink(menu)));
  state->menu_server.reset(dbusmenu_server_new(kStatusNotifierMenuPath));
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(GTK_WIDGET(menu));
  dbusmenu_server_set_root(state->menu_server.get(), root);
  // The server holds its own reference to the root, so the one from parsing is released.
  g_object_unref(root);

  // Process 4242 gets "org.kde.StatusNotifierItem-4242-1". The suffix and the object path are both
  // fixed, so a process can export one item at a time on its shared session connection.
  state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  state->own_id = g_bus_own_name_on_connection(state->connection.get(), state->bus_name.c_str(),
                                               G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                               on_name_lost, state.get(), nullptr);
  // GLib calls one of the two handlers even if the watcher's presence never changes, so an absent
  // watcher is reported as well.
  state->watch_id = g_bus_watch_name_on_connection(
      state->connection.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
      on_watcher_vanished, state.get(), nullptr);
  return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(state)));
}

StatusNotifier::StatusNotifier(std::unique_ptr<State> state) : state_(std::move(state)) {}

StatusNotifier::~StatusNotifier() {
  // Cancelling comes first so that a registration reply still under way returns early in
  // on_registered(). Dropping the watch, the name and the object then ends the other uses of State
  // before `state_` is destroyed.
  g_cancellable_cancel(state_->cancellable.get());
  if (state_->watch_id != 0) g_bus_unwatch_name(state_->watch_id);
  if (state_->own_id != 0) g_bus_unown_name(state_->own_id);
  if (state_->object_id != 0) {
    g_dbus_connection_unregister_object(state_->connection.get(), state_->object_id);
  }
}

bool StatusNotifier::registered() const { return state_->registered; }

}  // namespace jorv::shell::gtk
