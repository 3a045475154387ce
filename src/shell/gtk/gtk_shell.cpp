/*
 * Runs the shell on GTK: it serves pages to WebKit web views, takes the calls those pages make,
 * and carries window, tray and event operations out on the main thread. run_loop() sets up WebKit
 * and enters the GTK loop, whose first job is loop_ready(). A page's call arrives as a request on
 * the "ipc" scheme, passes through handle_ipc_request() to the shared Shell code, and its answer
 * is posted back to the loop to finish the request. Operations go through on_main(), which works
 * at once on the main thread and posts from elsewhere. The map of windows in State links the
 * labels used by the Shell to the widgets, so a window has to be in it before the other operations
 * can find it.
 */
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>
#include <map>

#include "shell/ending_signals.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/tray.h"
#include "shell/opener.h"

namespace jorv::shell::gtk {

namespace {

// Runs a posted function once on the main loop and frees it afterwards.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source after one run also makes GLib call free_posted, the source's destroy
  // notify.
  return G_SOURCE_REMOVE;
}
// As the destroy notify of the source, this frees the function even when the source is dropped
// without having run.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post(std::function<void()> work) {
  // The default priority ranks above GLib's usual idle priority, so posted work is not held back
  // by redraws, yet below the G_PRIORITY_HIGH of on_loop_ready: work posted before the loop starts
  // still runs after the windows have been made.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  free_posted);
}

// Reads the stream to its end, blocking. A null stream, which a request without a body may have,
// gives an empty string; a read error ends the reading and keeps only the full blocks read before
// it.
std::string read_stream(GInputStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  char buffer[8192];
  for (;;) {
    gsize got = 0;
    if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &got, nullptr, nullptr)) break;
    out.append(buffer, got);
    // read_all fills the buffer unless the stream ends, so a short block is the last one. A body
    // of 10000 bytes comes as 8192 and then 1808; one of exactly 8192 needs a second read, which
    // gets 0.
    if (got < sizeof buffer) break;
  }
  return out;
}

// Answers a scheme request with a complete body held in memory. The reference to the request stays
// with the caller.
void finish(WebKitURISchemeRequest* request, guint status, std::string body,
            const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  gsize size = body.size();
  // The bytes own a copy of the body, so the stream stays readable after `body` is gone; WebKit
  // may read it after this function has returned. The stream holds its own reference, which is why
  // ours can be dropped next.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  gobject_ptr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  // A reply whose headers are set carries only those, so its type goes among them too; without it
  // the page's fetch() sees no Content-Type.
  if (soup_message_headers_get_one(soup_headers, "Content-Type") == nullptr) {
    soup_message_headers_replace(soup_headers, "Content-Type", content_type.c_str());
  }
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The page comes from the "app" scheme and calls "ipc", which is another origin: without these
// headers WebKit would keep the replies from the page. Content-Type is listed too, so finish() has
// no need to add it.
const std::vector<std::pair<std::string, std::string>> kIpcHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers", "Content-Type"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS"},
    {"Content-Type", "application/json"},
};

}  // namespace

// Only the exact argument, or the exact value "1" in the environment, counts; a value such as
// "true" leaves automation off.
bool automation_requested(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--automation") return true;
  }
  const char* env = std::getenv("JORV_AUTOMATION");
  return env != nullptr && std::string_view(env) == "1";
}

struct GtkShell::State {
  // Taken when the shell is constructed, so the shell has to be constructed on the thread that
  // later runs the GTK loop.
  std::thread::id main_thread = std::this_thread::get_id();
  bool automation = false;
  int exit_code = 0;
  // True only around gtk_main(), so that end_loop() does not try to quit a loop that is not
  // running.
  bool loop_running = false;
  std::optional<std::string> ready_error;

  WebKitWebContext* context = nullptr;  // the default context, owned by WebKit
  gobject_ptr<WebKitUserContentManager> content_manager;

  struct WindowData {
    WindowSpec spec;
    GtkWidget* window = nullptr;  // owned by GTK's toplevel list
    WebKitWebView* view = nullptr;
  };
  std::mutex windows_mutex;  // guards the map's shape; the widgets are touched on the main thread
  // The transparent comparison lets find() look up a string_view without building a string. Map
  // entries keep their address while others are added, so a WindowData pointer stays good until
  // its own entry is erased.
  std::map<std::string, WindowData, std::less<>> windows;

  // Kept so that windows created later follow it too; empty until a policy is set.
  std::optional<ActivationPolicy> policy;
  std::optional<Menu> app_menu;

  // The menu-bar icon and the handlers its clicks and menu call.
  std::unique_ptr<Tray> tray_icon;
  // Holds the handlers that the icon's callbacks look up at the time of each click.
  std::optional<TraySpec> tray;

  // Takes no lock itself: the main thread, which alone changes the map, may call it freely, and
  // another thread must hold windows_mutex as has_window() does.
  WindowData* find(std::string_view label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : &found->second;
  }
};

GtkShell::GtkShell(std::vector<std::string> args)
    : Shell(std::move(args)), state_(std::make_unique<State>()) {
  // The parameter `args` has been moved into the base class by now, so the arguments are read back
  // through the accessor.
  state_->automation = automation_requested(this->args());
}

// Defined here because the unique_ptr can delete State only where the type is complete.
GtkShell::~GtkShell() = default;

// On the main thread the result is that of the work. From another thread the call returns success
// as soon as the work is posted, and the work's own error is dropped. The work runs later in that
// case, so it must own what it uses: the callers copy a string_view label into a string before
// capturing it.
Result GtkShell::on_main(std::function<Result()> work) {
  if (std::this_thread::get_id() == state_->main_thread) return work();
  // Another thread (the second-launch listener): the main loop carries the work out.
  post([work = std::move(work)] { (void)work(); });
  return {};
}

bool GtkShell::has_window(std::string_view label) {
  std::lock_guard lock(state_->windows_mutex);
  return state_->find(label) != nullptr;
}

Result GtkShell::window_show(std::string_view label) {
  return on_main([this, label = std::string(label)]() -> Result {
    auto* w = state_->find(label);
    if (w == nullptr) return std::unexpected("window not found");
    // A window created hidden has never shown its children, so the web view has to be shown along
    // with it.
    gtk_widget_show_all(w->window);
    return {};
  });
}

Result GtkShell::window_hide(std::string_view label) {
  return on_main([this, label = std::string(label)]() -> Result {
    auto* w = state_->find(label);
    if (w == nullptr) return std::unexpected("window not found");
    gtk_widget_hide(w->window);
    return {};
  });
}

Result GtkShell::window_set_focus(std::string_view label) {
  return on_main([this, label = std::string(label)]() -> Result {
    auto* w = state_->find(label);
    if (w == nullptr) return std::unexpected("window not found");
    gtk_window_present(GTK_WINDOW(w->window));
    // Presenting raises the window; the view also takes the focus inside it, so that typing goes
    // to the page.
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
  });
}

std::expected<bool, std::string> GtkShell::window_is_visible(std::string_view label) {
  // A query needs its value at once and cannot be posted and forgotten like an operation, so
  // another thread gets an error.
  if (std::this_thread::get_id() != state_->main_thread) {
    return std::unexpected("window state is read on the main thread only");
  }
  auto* w = state_->find(label);
  if (w == nullptr) return std::unexpected("window not found");
  return static_cast<bool>(gtk_widget_get_visible(w->window));
}

std::expected<bool, std::string> GtkShell::window_is_focused(std::string_view label) {
  if (std::this_thread::get_id() != state_->main_thread) {
    return std::unexpected("window state is read on the main thread only");
  }
  auto* w = state_->find(label);
  if (w == nullptr) return std::unexpected("window not found");
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)));
}

Result GtkShell::set_activation_policy(ActivationPolicy policy) {
  return on_main([this, policy]() -> Result {
    state_->policy = policy;
    // The taskbar entry stands in for the Dock icon.
    gboolean skip = policy == ActivationPolicy::accessory;
    for (auto& [label, w] : state_->windows) {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), skip);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), skip);
    }
    return {};
  });
}

std::expected<Menu, std::string> GtkShell::app_menu() {
  // A menu set earlier wins; until then the default menu is built anew for each call.
  if (state_->app_menu) return *state_->app_menu;
  return default_app_menu(spec().product_name);
}

Result GtkShell::set_app_menu(Menu menu) {
  // Linux has no global application menu; the menu is kept for what asks for it.
  state_->app_menu = std::move(menu);
  return {};
}

Result GtkShell::create_tray(TraySpec tray) {
  return on_main([this, tray = std::move(tray)]() mutable -> Result {
    // The callbacks hold only the shell and reach the handlers through state_->tray, so `tray` can
    // be moved there after the icon has been made. On failure nothing is stored.
    TrayCallbacks callbacks{[this](const TrayIconEvent& event) { handle_tray_icon(event); },
                            [this](const std::string& id) { handle_tray_menu(id); }};
    auto made = Tray::create(tray, spec().identifier, std::move(callbacks));
    if (!made) return std::unexpected(made.error());
    state_->tray = std::move(tray);
    state_->tray_icon = std::move(*made);
    // Linux has no application menu bar, so the windows answer the shortcuts that the menu shows
    // ("Ctrl+Q" for Quit) whenever they are in front. A window's shortcuts come before its focused
    // widget: neither the page nor a text field in it takes them first.
    for (auto& [label, w] : state_->windows) add_shortcuts(w.window);
    return {};
  });
}

void GtkShell::add_shortcuts(GtkWidget* window) {
  // Both create_tray() and create_window() call this, so the shortcuts reach every window
  // whichever comes first; without an icon there is nothing to add yet.
  if (state_->tray_icon) {
    gtk_window_add_accel_group(GTK_WINDOW(window), state_->tray_icon->accelerators());
  }
}

void GtkShell::handle_tray_icon(const TrayIconEvent& event) {
  if (state_->tray && state_->tray->on_icon_event) state_->tray->on_icon_event(handle(), event);
}

void GtkShell::handle_tray_menu(const std::string& id) {
  if (state_->tray && state_->tray->on_menu_event) state_->tray->on_menu_event(handle(), {id});
}

Result GtkShell::deliver_event(const EventDelivery& delivery) {
  // The script is built before the work is posted, so the lambda needs nothing from `delivery`
  // once this function has returned.
  return on_main(
      [this, webview = delivery.webview, script = event_delivery_script(delivery)]() -> Result {
        auto* w = state_->find(webview);
        if (w == nullptr) return std::unexpected("window not found");
        // The length -1 means that the script ends at its null character. No callback is given, so
        // an error thrown by the script is not reported here.
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return {};
      });
}

void GtkShell::end_loop(int code) {
  on_main([this, code]() -> Result {
    // The code is recorded even when no loop is running; run_loop() returns it after the loop
    // ends.
    state_->exit_code = code;
    if (state_->loop_running) gtk_main_quit();
    return {};
  });
}

namespace {

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  PageResponse response = shell->spec().serve(path ? path : "/");
  std::vector<std::pair<std::string, std::string>> headers;
  if (response.content_security_policy) {
    headers.emplace_back("Content-Security-Policy", *response.content_security_policy);
  }
  std::string body(response.body.begin(), response.body.end());
  finish(request, 200, std::move(body), response.content_type, headers);
}

}  // namespace

void GtkShell::handle_ipc_request(WebKitURISchemeRequest* request) {
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && g_strcmp0(method, "OPTIONS") == 0) {
    // A preflight asks only for permission: it gets the headers and no body, and no page call is
    // made.
    finish(request, 204, "", "application/json", kIpcHeaders);
    return;
  }
  const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // The command is the path without its leading slash, percent-decoded: "/plugin%3Aevent%7Clisten"
  // gives "plugin:event|listen". The result is null for a malformed escape, and the path is then
  // used as it came.
  gchar_ptr decoded(g_uri_unescape_string(path.c_str(), nullptr));
  PageCall call;
  call.name = decoded ? decoded.get() : path;

  gobject_ptr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  std::string text = read_stream(body.get());
  // An empty body means no arguments and becomes {}. Parsing without exceptions turns malformed
  // text into a discarded value, which is not an object and so is refused below, as a valid array
  // or number is.
  call.args = text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text, nullptr, false);

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view != nullptr) {
    const gchar* uri = webkit_web_view_get_uri(view);
    call.caller.page_url = uri ? uri : "";
    // The caller's label comes from the view that made the request, not from anything the page
    // says. With no matching view the label keeps its default.
    for (auto& [label, w] : state_->windows) {
      if (w.view == view) call.caller.window_label = label;
    }
  }

  // The answer may come long after this function returns, so the request is kept alive until then.
  // The answer drops this one reference, so it must be given exactly once.
  g_object_ref(request);
  call.answer = [request](CallResult result) {
    // Posting lets the answer be given from any thread, since WebKit is touched only on the main
    // loop. An error goes out with status 400 and its message as JSON text.
    post([request, result = std::move(result)] {
      if (result) {
        finish(request, 200, *result, "application/json", kIpcHeaders);
      } else {
        finish(request, 400, json_text(result.error()), "application/json", kIpcHeaders);
      }
      g_object_unref(request);
    });
  };
  if (!call.args.is_object()) {
    call.answer(std::unexpected("invalid arguments: expected a JSON object"));
    return;
  }
  handle_page_call(std::move(call));
}

namespace {

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->handle_ipc_request(request);
}

// Returning TRUE stops GTK from destroying the window, so FALSE is given only when the shell lets
// it close.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "jorv-label"));
  bool may_close = shell->deliver_window_event(label, WindowEvent::Kind::close_requested);
  return may_close ? FALSE : TRUE;
}

gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "jorv-label"));
  // Both focus signals lead here; `in` tells them apart. FALSE lets GTK's own focus handling go
  // on.
  bool focused = event->in != 0;
  shell->deliver_window_event(label,
                              focused ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused);
  return FALSE;
}

// A new page in the web view has none of the old page's callbacks, so the old listeners go.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  // Until the load is committed the old page is still in place and its listeners still count.
  if (load_event != WEBKIT_LOAD_COMMITTED) return;
  auto* shell = static_cast<GtkShell*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "jorv-label"));
  if (label != nullptr) shell->event_listeners().forget(label);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // No second window ever opens; links meant for the browser go through the opener's script.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE leaves all other decisions to WebKit's default handling.
  return FALSE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<WebKitWebView*>(data);
}

}  // namespace

void GtkShell::start_automation(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, spec().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are absent stay 0: "1.2" gives 1, 2, 0.
  std::sscanf(spec().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  WebKitWebView* view = nullptr;
  // The driver is given a window that already exists, the first in label order, instead of a new
  // one.
  if (!state_->windows.empty()) view = state_->windows.begin()->second.view;
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), view);
}

namespace {

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  static_cast<GtkShell*>(data)->start_automation(session);
}

gboolean on_loop_ready(gpointer data) {
  static_cast<GtkShell*>(data)->loop_ready();
  return G_SOURCE_REMOVE;
}

// A signal that asks the program to end (logout, `kill`, Ctrl+C in a terminal) ends it as Quit
// does, with status 0.
gboolean on_ending_signal(gint fd, GIOCondition, gpointer data) {
  (void)take_ending_signal(fd);
  static_cast<GtkShell*>(data)->exit(0);
  // The watch goes after the first signal, so the exit is asked for once.
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkShell::loop_ready() {
  if (auto done = ready(); !done) {
    // A failed start is fatal: the program cannot run without its window.
    std::cerr << done.error() << std::endl;
    // std::exit() never returns to run_loop(), which would otherwise run the hooks.
    run_exit_hooks();
    std::exit(101);
  }
}

std::expected<int, std::string> GtkShell::run_loop() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  g_set_prgname(spec().identifier.c_str());
  g_set_application_name(spec().product_name.c_str());

  state_->context = webkit_web_context_get_default();
  // The schemes must be registered before a window loads its page. The callbacks hold a bare
  // pointer to the shell, which therefore has to outlive the requests.
  webkit_web_context_register_uri_scheme(state_->context, "app", on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(state_->context, "ipc", on_ipc_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state_->context);
  // Treating both schemes as secure lets the page use features kept for secure contexts; enabling
  // CORS for "ipc" lets the page's fetch() reach it from the "app" origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  // WebKit automation only for a start made by the test driver.
  if (state_->automation) {
    webkit_web_context_set_automation_allowed(state_->context, TRUE);
    g_signal_connect(state_->context, "automation-started", G_CALLBACK(on_automation_started),
                     this);
  }

  // create_window() gives this one manager to each view, so the link script added here runs in
  // every window, at the start of each top-level document.
  state_->content_manager.reset(webkit_user_content_manager_new());
  WebKitUserScript* script =
      webkit_user_script_new(kLinkOpenerScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(state_->content_manager.get(), script);
  webkit_user_script_unref(script);

  // The windows and the setup step come first, before anything else the loop handles.
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, this, nullptr);
  // Without the pipe the signals keep their default action.
  if (auto ending = catch_ending_signals()) g_unix_fd_add(*ending, G_IO_IN, on_ending_signal, this);
  state_->loop_running = true;
  gtk_main();
  state_->loop_running = false;
  run_exit_hooks();
  return state_->exit_code;
}

namespace {

void set_window_icon(GtkWindow* window, const Image& icon) {
  // The pixels must be tightly packed RGBA, 4 bytes each: a 16 by 16 icon needs exactly 1024
  // bytes. Anything else would make the pixbuf read out of bounds, so the window goes without that
  // icon.
  if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  gobject_ptr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf.get());
}

}  // namespace

Result GtkShell::create_window(const WindowSpec& spec) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::unexpected("the window could not be created");
  // The widget owns this copy of the label, so the signal handlers can read it for as long as the
  // widget lives, whatever becomes of `spec`.
  g_object_set_data_full(G_OBJECT(window), "jorv-label", g_strdup(spec.label.c_str()), g_free);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  set_window_icon(GTK_WINDOW(window), this->spec().window_icon);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  if (spec.decorations) {
    // A header bar shows only the buttons the window allows, and no title when it is hidden.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), spec.closable);
    // Names after the colon go to the right end of the bar. A closable, minimizable window of
    // fixed size gets ":minimize,close".
    std::string layout = ":";
    if (spec.minimizable) layout += "minimize,";
    if (spec.maximizable && spec.resizable) layout += "maximize,";
    if (spec.closable) layout += "close";
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), layout.c_str());
    if (spec.hidden_title)
      gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(""));
    else
      gtk_header_bar_set_title(GTK_HEADER_BAR(bar), spec.title.c_str());
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  }
  if (!spec.minimizable && !spec.maximizable) {
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  }

  // These properties can be set only at construction, hence g_object_new. The new view has a
  // floating reference, which the window takes over when the view is added to it.
  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", state_->context, "user-content-manager",
      state_->content_manager.get(), "is-controlled-by-automation", state_->automation, nullptr));
  // The size is asked of the view, not the window, so a header bar adds to the height instead of
  // taking it from the page.
  gtk_widget_set_size_request(view, static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_object_set_data_full(G_OBJECT(view), "jorv-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), this);
  // set_activation_policy() reaches only the windows that exist at the time; a later one picks the
  // policy up here.
  if (state_->policy == ActivationPolicy::accessory) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  }
  add_shortcuts(window);
  {
    // has_window() may read the map from another thread, so adding an entry needs the lock.
    std::lock_guard lock(state_->windows_mutex);
    state_->windows[spec.label] = {spec, window, WEBKIT_WEB_VIEW(view)};
  }
  std::string url = spec.url;
  if (url.find("://") == std::string::npos) {
    url = "app://localhost/" + (url.starts_with("/") ? url.substr(1) : url);
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  if (spec.visible) {
    gtk_widget_show_all(window);
    if (spec.focus) gtk_window_present(GTK_WINDOW(window));
  } else {
    // Realizing creates the window's native resources without showing it; the page loads all the
    // same.
    gtk_widget_realize(window);
  }
  return {};
}

}  // namespace jorv::shell::gtk
