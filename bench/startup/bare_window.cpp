// A minimal WebKitGTK window: one 640 x 460 web view that shows index.html of a web build folder
// from an "app" scheme, and nothing else. The start-up benchmark sets Jorv Studio beside it.
//
//   bare_webkit_window <dist folder> [--automation]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

// Set by main before the page is loaded and read by serve for each request. It is joined directly
// with a path that begins with a slash.
std::string dist;

// Compares the ending with case taken into account, so "A.PNG" gets the general binary type.
const char* content_type(const std::string& path) {
  auto ends = [&](const char* s) { return path.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  return "application/octet-stream";
}

// Answers one request on the "app" scheme from the disk. The root, a path containing ".." and a
// file that cannot be read are all answered with index.html.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) path = "/index.html";
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((dist + path).c_str(), &data, &size, nullptr)) {
    // The path is changed along with the data, because the content type below is derived from it;
    // a missing "/x.png" must be announced as HTML.
    path = "/index.html";
    g_file_get_contents((dist + path).c_str(), &data, &size, nullptr);
  }
  // The stream takes over the buffer and releases it with g_free, so it is not freed here.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  // The request holds its own reference to the stream; this drops the one from its creation.
  g_object_unref(stream);
}

// Hands the automation session the view already in the window, so that it drives that one instead
// of a new view.
WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The existing view travels as the signal's user data and comes back as the last argument of
  // create_web_view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), view);
}

}  // namespace

int main(int argc, char** argv) {
  // GTK removes the options it knows from argv, so this comes before the arguments are counted.
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  dist = argv[1];
  bool automation = argc > 2 && std::string(argv[2]) == "--automation";
  WebKitWebContext* context = webkit_web_context_get_default();
  // The handler has to be in place before the page is loaded from this scheme.
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 460);
  // Both properties can be set only while the view is constructed, hence g_object_new with
  // properties instead of setters afterwards.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", automation, nullptr));
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), view);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends gtk_main, and with it the program.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
