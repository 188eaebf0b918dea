/*
 * Binds global shortcuts through the desktop portal over D-Bus and reports their presses. connect
 * probes for the interface, and the constructor then subscribes to the Activated and Deactivated
 * signals. bind closes the old session, asks for a new one with CreateSession and, from that
 * answer, sends BindShortcuts. Both steps use call_with_response, which joins a method call to the
 * Response signal that follows it. The stored session handle filters incoming presses, and the
 * generation counter tells the answer of an outdated bind from the current one.
 */
#include "shell/portal_shortcuts.hpp"

#include <gtk/gtk.h>

#include <unistd.h>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "shell/callback_guard.hpp"

namespace qv::shell {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// The path of the Request object a call with this token gets: the caller's unique name without
// its ':' and with '.' as '_'.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // The unique name ":1.42" with the token "quorvane77_1" gives a path ending in
  // "/request/1_42/quorvane77_1". It must equal the path the portal derives, or the Response is
  // never seen.
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// Calls a portal method that answers through a Request's Response signal: `answered` gets the
// response code (0 success) and the results, once.
void call_with_response(GDBusConnection* bus, const std::string& token, const char* method, GVariant* parameters,
                        std::function<void(guint32, GVariant*)> answered) {
  // Owned by the signal subscription, whose destroy callback deletes it; Call below only borrows
  // it.
  struct Pending {
    GDBusConnection* bus;
    unsigned subscription = 0;
    std::function<void(guint32, GVariant*)> answered;
  };
  auto* pending = new Pending{bus, 0, std::move(answered)};
  std::string path = request_path(bus, token);
  // Subscribed before the call, so a quick answer is not missed. The sender is left open: the
  // portal signals under its unique name, which a well-known name does not match here; the
  // path is ours alone.
  pending->subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        guint32 code = 2;
        GVariant* results = nullptr;
        // "@a{sv}" gives a new reference to the results, released after the callback. A callback
        // that wants to keep a string from them must copy it.
        g_variant_get(params, "(u@a{sv})", &code, &results);
        // Moved out first, because the callback has to outlive `p`. Unsubscribing before it runs
        // also keeps it to one call.
        auto answered = std::move(p->answered);
        g_dbus_connection_signal_unsubscribe(p->bus, p->subscription);  // frees `p`
        guarded("The desktop portal's answer", [&] { answered(code, results); });
        if (results) g_variant_unref(results);
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
  struct Call {
    GDBusConnection* bus;
    Pending* pending;
  };
  // The method's direct reply holds only the Request object's path, "(o)". The outcome arrives
  // later through the Response signal.
  g_dbus_connection_call(
      bus, kPortal, kPortalPath, kShortcutsInterface, method, parameters, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Accepted: the subscription stays in place and waits for the Response.
        if (reply) {
          g_variant_unref(reply);
        } else {
          log::warn("quorvane", "The desktop portal refused the shortcuts: {}", error ? error->message : "");
          g_clear_error(&error);
          // No Response will come: answer as a failure.
          auto answered = std::move(call->pending->answered);
          g_dbus_connection_signal_unsubscribe(call->bus, call->pending->subscription);
          // A refused call is reported as code 2 with null results, so callbacks must check
          // `results` before looking anything up in it.
          if (answered) guarded("The desktop portal's refusal", [&] { answered(2, nullptr); });
        }
        delete call;
      },
      new Call{bus, pending});
}

}  // namespace

Result<std::string> portal_trigger_for(const std::string& gtk_accelerator) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_accelerator.c_str(), &key, &mods);
  // gtk_accelerator_parse reports text it cannot read by setting the key to 0.
  if (key == 0) return fail(fmt::format("The shortcut {} is not valid", gtk_accelerator));
  std::string trigger;
  // The modifiers come out in this fixed order, however the accelerator lists them:
  // "<Super><Shift>F5" becomes "SHIFT+LOGO+F5".
  if (mods & GDK_CONTROL_MASK) trigger += "CTRL+";
  if (mods & GDK_MOD1_MASK) trigger += "ALT+";
  if (mods & GDK_SHIFT_MASK) trigger += "SHIFT+";
  if (mods & (GDK_SUPER_MASK | GDK_META_MASK | GDK_MOD4_MASK)) trigger += "LOGO+";
  // The lower-case key is named because Shift is already written as a modifier: Shift with R is
  // "SHIFT+r", not "SHIFT+R".
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(key));
  if (name == nullptr) return fail(fmt::format("The shortcut {} is not valid", gtk_accelerator));
  return trigger + name;
}

std::unique_ptr<PortalShortcuts> PortalShortcuts::connect(Pressed pressed) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  // Only the presence of the version property matters, not its value. The call blocks for at most
  // 3000 ms, and NO_AUTO_START keeps the probe from starting a portal that is not running.
  GVariant* version = g_dbus_connection_call_sync(
      bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      3000, nullptr, nullptr);
  if (version == nullptr) {
    g_object_unref(bus);
    return nullptr;
  }
  g_variant_unref(version);
  // The object takes over the bus reference and releases it in its destructor; the failure path
  // above has to drop it itself.
  return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(bus, std::move(pressed)));
}

// Both subscriptions carry a bare `this`, which is why the destructor must remove them.
PortalShortcuts::PortalShortcuts(GDBusConnection* bus, Pressed pressed) : bus_(bus), pressed_(std::move(pressed)) {
  auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant* params, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    // The '&' strings are borrowed from `params` and valid only during this call.
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, nullptr);
    // After close_session the stored handle is empty and matches no session, so presses that
    // arrive between two sets are dropped.
    if (self->session_ != session) return;
    // One handler serves both signals; the signal's name tells down (Activated) from up
    // (Deactivated).
    guarded("A global shortcut's press", [&] { self->pressed_(id, g_strcmp0(signal, "Activated") == 0); });
  };
  // Only presses of our own session count.
  activated_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kShortcutsInterface, "Activated", kPortalPath, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  deactivated_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kShortcutsInterface, "Deactivated", kPortalPath,
                                                    nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
}

PortalShortcuts::~PortalShortcuts() {
  // Must come before the bus reference is dropped, since the Close message is sent over it.
  close_session();
  g_dbus_connection_signal_unsubscribe(bus_, activated_);
  g_dbus_connection_signal_unsubscribe(bus_, deactivated_);
  g_object_unref(bus_);
}

// The counter makes each token of this object differ, and with it each Request path: process 77
// gets "quorvane77_1", then "quorvane77_2".
std::string PortalShortcuts::next_token() { return fmt::format("quorvane{}_{}", getpid(), ++counter_); }

void PortalShortcuts::close_session() {
  if (session_.empty()) return;
  // Sent without a callback: nobody waits for the answer, and the handle is forgotten at once.
  g_dbus_connection_call(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  session_.clear();
}

void PortalShortcuts::bind(std::vector<Binding> set, std::function<void(Status)> done) {
  close_session();
  // Two quick calls get 1 and 2. When the answer for 1 arrives the counter reads 2, so that set is
  // not bound and its `done` gets a failure. The count goes up for an empty set too, so clearing
  // the shortcuts also cancels a bind under way.
  unsigned generation = ++*generation_;
  // Closing the old session is all an empty set needs, so `done` runs here, before bind returns.
  if (set.empty()) {
    done(ok());
    return;
  }
  std::weak_ptr<unsigned> alive = generation_;
  std::string token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // Must be the same token that call_with_response gets, as it names the Request object whose
  // signal is awaited. The session's token is a separate one.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
  call_with_response(
      bus_, token, "CreateSession", g_variant_new("(a{sv})", &options),
      [this, alive, generation, set = std::move(set), done = std::move(done)](guint32 code, GVariant* results) {
        auto still = alive.lock();
        const gchar* session = nullptr;
        if (!still || *still != generation) {
          // A newer set is being bound: this session is not needed.
          if (results && g_variant_lookup(results, "session_handle", "&s", &session)) {
            g_dbus_connection_call(bus_, kPortal, session, "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
          }
          return done(fail("The shortcuts changed meanwhile"));
        }
        // A refused call arrives here with null results, so these are tested before the lookup.
        if (code != 0 || results == nullptr || !g_variant_lookup(results, "session_handle", "&s", &session)) {
          return done(fail("The desktop did not allow global shortcuts"));
        }
        // Copied, because `session` points into the results, which are released after this
        // callback. From here on presses of the new session pass the filter.
        session_ = session;
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& binding : set) {
          GVariantBuilder properties;
          g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
          // The id doubles as the description given to the desktop. It also names the shortcut
          // below and is what comes back on a press.
          g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(binding.id.c_str()));
          g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                g_variant_new_string(binding.trigger.c_str()));
          g_variant_builder_add(&shortcuts, "(sa{sv})", binding.id.c_str(), &properties);
        }
        // The second call has a Request object of its own and so needs a fresh token.
        std::string bind_token = next_token();
        GVariantBuilder bind_options;
        g_variant_builder_init(&bind_options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(bind_token.c_str()));
        call_with_response(bus_, bind_token, "BindShortcuts",
                           g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &bind_options),
                           [done](guint32 bound, GVariant*) {
                             // Only the response code decides; the results are not read. `done`
                             // reports success for a non-empty set only after both calls were
                             // answered with 0.
                             if (bound != 0) return done(fail("The desktop did not allow the global shortcuts"));
                             done(ok());
                           });
      });
}

}  // namespace qv::shell
