// A bare WebKitGTK window of the app's size that loads the built page straight from its folder on
// disk: the yardstick for the start-up benchmark. The page's files are served from the folder by
// a plain URI scheme (the page names its assets from the root, which a file:// address cannot
// resolve); nothing else is set up: no bridge, no tray, no database. With --automation it accepts
// one WebDriver session, as the app does, so both are timed the same way.
//
//   bare_window <page folder> [--automation]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

std::string page_folder;
WebKitWebView* view = nullptr;

void serve_file(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string file = page_folder + path;
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file.c_str(), &contents, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = "application/octet-stream";
  if (g_str_has_suffix(file.c_str(), ".html")) type = "text/html";
  else if (g_str_has_suffix(file.c_str(), ".js")) type = "text/javascript";
  else if (g_str_has_suffix(file.c_str(), ".css")) type = "text/css";
  else if (g_str_has_suffix(file.c_str(), ".svg")) type = "image/svg+xml";
  else if (g_str_has_suffix(file.c_str(), ".woff2")) type = "font/woff2";
  else if (g_str_has_suffix(file.c_str(), ".png")) type = "image/png";
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), type);
  g_object_unref(stream);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare_window");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    else page_folder = argv[i];
  }
  if (page_folder.empty()) {
    g_printerr("usage: bare_window <page folder> [--automation]\n");
    return 2;
  }
  // The same kind of context as the app: its own data folders (under the temporary home).
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve_file, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                               "bench");
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation ? TRUE : FALSE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "bench://localhost/index.html");
  gtk_main();
  return 0;
}
