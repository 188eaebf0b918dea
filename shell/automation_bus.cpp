// Only with --automation: a small D-Bus interface on the application's own bus name through
// which end-to-end tests reach what WebDriver cannot (the native window, the tray state,
// events sent from a worker thread), and answer what a person would (file dialogs), or read
// what the program handed to the desktop (the clipboard, notifications).
#include <thread>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "shell/app_config.hpp"
#include "shell/callback_guard.hpp"
#include "shell/gtk_shell.hpp"

namespace qv::shell {

namespace {

constexpr const char* kAutomationPath = "/com/quorvane/desktop/Automation";
// GDBus checks each incoming call against this description and refuses unknown methods and wrong
// argument types itself, so a signature here must match the g_variant_get or g_variant_new format
// in its branch below. A method added here needs a branch there too, or its callers get the
// unknown-method error.
constexpr const char* kAutomationXml = R"XML(<node>
  <interface name="com.quorvane.desktop.Automation">
    <method name="EmitFromWorker">
      <arg name="event" type="s" direction="in"/><arg name="payload" type="s" direction="in"/>
    </method>
    <method name="SetTrayState"><arg name="state" type="u" direction="in"/></method>
    <method name="CloseMainWindow"/>
    <method name="WindowInfo">
      <arg name="title" type="s" direction="out"/>
      <arg name="width" type="i" direction="out"/><arg name="height" type="i" direction="out"/>
      <arg name="visible" type="b" direction="out"/><arg name="skipTaskbar" type="b" direction="out"/>
    </method>
    <method name="AnswersSentOverSocket"><arg name="count" type="t" direction="out"/></method>
    <method name="TrayBusName"><arg name="name" type="s" direction="out"/></method>
    <method name="QueueDialogAnswer"><arg name="paths" type="as" direction="in"/></method>
    <method name="DialogRequests"><arg name="requests" type="as" direction="out"/></method>
    <method name="ReadClipboard"><arg name="text" type="s" direction="out"/></method>
    <method name="SentNotifications"><arg name="notifications" type="a(ss)" direction="out"/></method>
  </interface>
</node>)XML";

}  // namespace

// Holds pointers to the shell's window and tray members, not their present values: the object is
// made once, at registration, and a call must see a window or tray that was created or dropped
// since then.
struct AutomationAccess {
  GtkShell* shell;
  GtkWindow** window;
  std::unique_ptr<StatusNotifierTray>* tray;
};

namespace {

// Answers one call; each branch answers as its last step.
void answer_automation_call(AutomationAccess* access, std::string_view m, GVariant* params,
                            GDBusMethodInvocation* invocation) {
  GtkShell* shell = access->shell;
  if (m == "EmitFromWorker") {
    const gchar* event = nullptr;
    const gchar* payload = nullptr;
    // The & formats lend pointers into params, good only while params lives, so the thread below
    // captures std::string copies of its own.
    g_variant_get(params, "(&s&s)", &event, &payload);
    // Emitting from a second thread is the point of this method. The thread is detached, so the
    // reply may reach the caller before the event is out, and a test has to wait for the event
    // itself.
    std::thread([shell, e = std::string(event), p = std::string(payload)] {
      guarded("An event from a worker", [&] { (void)shell->emit_all(e, p); });
    }).detach();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "SetTrayState") {
    guint32 state = 0;
    g_variant_get(params, "(u)", &state);
    std::thread([shell, state] {
      guarded("The tray's state", [&] { shell->set_tray_state(static_cast<TrayState>(state)); });
    }).detach();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "CloseMainWindow") {
    // Asks for the close as the title bar's button would, so the window's delete-event handling
    // still runs. Without a window the call still gets its empty reply.
    if (*access->window) gtk_window_close(*access->window);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "WindowInfo") {
    GtkWindow* window = *access->window;
    int width = 0, height = 0;
    if (window) gtk_window_get_size(window, &width, &height);
    // With no window the answer is an empty title, 0 by 0 and two times false, rather than an
    // error.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(siibb)", window ? gtk_window_get_title(window) : "", width, height,
                                  window && gtk_widget_get_visible(GTK_WIDGET(window)),
                                  window && gtk_window_get_skip_taskbar_hint(window)));
  } else if (m == "QueueDialogAnswer") {
    // An empty list cancels the dialog.
    GVariantIter* iter = nullptr;
    const gchar* path = nullptr;
    std::vector<std::string> paths;
    // This allocates the iterator, hence the free after the loop. The strings it lends are copied
    // into paths.
    g_variant_get(params, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &path)) paths.emplace_back(path);
    g_variant_iter_free(iter);
    shell->queue_dialog_answer(std::move(paths));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "DialogRequests") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& request : shell->dialog_requests()) g_variant_builder_add(&builder, "s", request.c_str());
    // g_variant_new ends the builder and takes over its contents, so no clearing follows. The
    // array type was given at the start, so an empty list is still a valid answer.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
  } else if (m == "ReadClipboard") {
    std::string text = shell->clipboard_text();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
  } else if (m == "SentNotifications") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [title, body] : shell->sent_notifications()) {
      g_variant_builder_add(&builder, "(ss)", title.c_str(), body.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ss))", &builder));
  } else if (m == "AnswersSentOverSocket") {
    // The cast matters: g_variant_new reads varargs, and "t" takes exactly 64 bits.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(t)", static_cast<guint64>(shell->answers_sent_over_socket())));
  } else if (m == "TrayBusName") {
    std::string name = *access->tray ? (*access->tray)->bus_name() : "";
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", name.c_str()));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method");
  }
}

}  // namespace

void GtkShell::start_automation_bus() {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  // Without a bus connection there is nothing to register on, and a non-zero id means an earlier
  // call has registered. A failed registration leaves the id at 0, so a later call may try again.
  if (bus == nullptr || automation_registration_ != 0) return;
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* access = static_cast<AutomationAccess*>(data);
        // Exceptions must not unwind through GDBus's C frames. As the branches answer last, a call
        // that failed on the way is still unanswered and gets its one reply here.
        if (auto failure = guarded("An automation call",
                                   [&] { answer_automation_call(access, method, params, invocation); })) {
          g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", failure->c_str());
        }
      },
      nullptr, nullptr, {}};
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kAutomationXml, &error);
  if (node == nullptr) {
    g_clear_error(&error);
    return;
  }
  auto* access = new AutomationAccess{this, &window_, &tray_};
  automation_registration_ = g_dbus_connection_register_object(bus, kAutomationPath, node->interfaces[0], &vtable,
                                                               access, nullptr, &error);
  // The registration keeps its own reference to the interface description, so the node can go
  // whether or not registering worked.
  g_dbus_node_info_unref(node);
  if (error) {
    log::warn("quorvane", "The automation interface is not available: {}", error->message);
    g_clear_error(&error);
  }
}

}  // namespace qv::shell
