/*
 * Runs a small D-Bus service on a thread of its own, so a test can see which tray items register
 * with a watcher. start() launches the thread, which connects, exports the object and asks for the
 * name, then waits until the name is won, lost or the limit passes. Calls from the bus are
 * answered on that thread, while registered() copies the list from the caller's, so a mutex guards
 * what both touch. stop() ends the loop and joins the thread before anything it uses is released.
 */
#include "stand_in_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace jorv::e2e {

namespace {

// GDBus checks incoming calls against these declarations, so the handlers below see only declared
// methods and properties, with arguments of these types.
constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg name="service" type="s"/>
    </signal>
  </interface>
</node>)xml";

}  // namespace

struct StandInWatcher::State {
  // Guards items, name and error; context and loop are set before the thread starts and cleared
  // after it is joined.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> items;
  enum class Name { waiting, owned, failed } name = Name::waiting;
  std::string error;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  void set_name(Name value, std::string why = "") {
    std::lock_guard lock(mutex);
    name = value;
    error = std::move(why);
    changed.notify_all();
  }

  void run(std::string address) {
    // Name callbacks and method calls are delivered to the context that is the thread's default
    // when they are set up, so this must come first.
    g_main_context_push_thread_default(context);
    GError* error_raw = nullptr;
    // A private connection, not GLib's shared one, so closing it below disturbs no other user of
    // the bus.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error_raw);
    guint object_id = 0, own_id = 0;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    if (connection == nullptr) {
      set_name(Name::failed, error_raw ? error_raw->message : "no bus");
      g_clear_error(&error_raw);
    } else {
      static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
      object_id =
          g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      own_id = g_bus_own_name_on_connection(
          connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<State*>(data)->set_name(Name::owned);
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<State*>(data)->set_name(Name::failed, "the watcher's name is taken");
          },
          this, nullptr);
      // Also runs after the name is lost, until stop() quits it.
      g_main_loop_run(loop);
      g_bus_unown_name(own_id);
      g_dbus_connection_unregister_object(connection, object_id);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }

  static void on_method_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar* service = nullptr;
    // Both methods take one string, so this fits either; the text is borrowed from parameters, not
    // copied.
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      {
        std::lock_guard lock(self->mutex);
        self->items.push_back(service);
      }
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", service), nullptr);
    }
    // Comes last because it gives up the invocation, which keeps the borrowed service text alive.
    // Host registrations get this empty reply too and are not noted.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(1);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Only RegisteredStatusNotifierItems is left here; an item that registered twice is listed
    // twice.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const std::string& item : self->items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
  }
};

StandInWatcher::StandInWatcher() : state_(std::make_unique<State>()) {}

StandInWatcher::~StandInWatcher() { stop(); }

std::string StandInWatcher::start(std::chrono::milliseconds limit) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return "no session bus address";
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The address is copied, since a later change to the environment may invalidate getenv's
  // pointer.
  state_->thread =
      std::thread([state = state_.get(), bus = std::string(address)] { state->run(bus); });
  std::unique_lock lock(state_->mutex);
  // The wait frees the mutex so set_name() can take it; the condition also covers a result that
  // came before the wait.
  state_->changed.wait_for(lock, limit, [&] { return state_->name != State::Name::waiting; });
  if (state_->name == State::Name::owned) return "";
  // An empty error means the name was still pending at the limit; the thread then runs on until
  // stop().
  return state_->error.empty() ? "the watcher's name was not granted in time" : state_->error;
}

void StandInWatcher::stop() {
  // Covers a start() that found no address and a second stop(), such as the destructor's after an
  // explicit one.
  if (!state_->thread.joinable()) return;
  // Quitting from within the context lets a loop that is not yet running still receive the request
  // once it runs.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
  state_->loop = nullptr;
  state_->context = nullptr;
}

std::vector<std::string> StandInWatcher::registered() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

}  // namespace jorv::e2e
