// Start-up's platform helpers: the web-view version probe, the error box and the opener.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include <fmt/format.h>

#include "shell/desktop_launch.hpp"
#include "shell/desktop_shell.hpp"

namespace qv::shell {

std::optional<std::string> webview_runtime_version() {
  unsigned major = webkit_get_major_version();
  // A major version of 0 counts as no web view. Otherwise 2, 44 and 1 give "2.44.1".
  if (major == 0) return std::nullopt;
  return fmt::format("{}.{}.{}", major, webkit_get_minor_version(), webkit_get_micro_version());
}

void show_error_box(const std::string& caption, const std::string& text) {
  // gtk_init_check returns false, instead of ending the program, when no display can be opened;
  // the message then goes to stderr.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // Blocks in a nested main loop until the box is answered or closed.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void open_with_default_handler(const std::string& uri) {
  std::string target = uri;
  // A plain folder or file path becomes a file address.
  if (!target.empty() && target.front() == '/') {
    char* file_uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (file_uri == nullptr) return;
    target = file_uri;
    g_free(file_uri);
  }
  (void)launch_default_for_uri(target);
}

}  // namespace qv::shell
