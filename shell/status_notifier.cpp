/*
 * Exports a tray icon and its context menu as two D-Bus objects on one connection, both answering
 * from the same Impl. create() fills the Impl and registers the objects with a raw pointer to it,
 * then takes the bus name and watches for the desktop's watcher, whose appearance triggers the
 * registration of the icon. The setters change the Impl first and emit a signal second, so a host
 * that reads back on the signal gets the new value. Calls from a host are answered before the
 * application's callbacks run. The destructor must end the watch and both registrations before the
 * Impl is freed.
 */
#include "shell/status_notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "shell/callback_guard.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kTarget = "quorvane";
// Registration hands the watcher only a bus name, so a host looks for the item at this
// conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls against this declaration, rejecting unknown members and wrong
// argument types before the handlers run. The handlers rely on that when they unpack arguments
// without checking them. A property added here also needs a branch in item_property().
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The in signatures must match the g_variant_get formats in answer_menu_call(), and the out
// signatures the values it returns, because GDBus checks replies against them too.
constexpr const char* kMenuXml = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// Tells apart several trays made by one process: with process id 4242 the first is named
// org.kde.StatusNotifierItem-4242-1 and the next ends in -2.
std::atomic<int> next_item_number{1};

}  // namespace

// The state behind both D-Bus objects. GLib holds its plain address as callback data, so it lives
// on the heap and must not move or be replaced while anything is registered.
struct StatusNotifierTray::Impl {
  GDBusConnection* connection = nullptr;
  std::string bus_name;
  std::string title;
  std::vector<TrayMenuItem> menu;  // menu item n has the dbusmenu id n + 1; the root is 0
  RgbaImage icon;
  std::string tooltip;
  bool visible = true;
  TrayCallbacks callbacks;
  // In these four ids 0 means "not set up"; the destructor skips those, which lets it clean up a
  // tray that was only partly built.
  unsigned item_registration = 0;
  unsigned menu_registration = 0;
  unsigned name_owner = 0;
  unsigned watcher_watch = 0;
  // Reported with each layout. It stays at 1 because the set of items is fixed after create(), and
  // set_item() announces changed properties instead of a new layout.
  guint32 revision = 1;

  // Gives the icon as a list of at most one (width, height, bytes) entry; an image without width
  // gives an empty list. The result is a floating reference, which whoever packs or returns it
  // takes over.
  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (icon.width > 0) {
      auto argb = to_argb32_network_order(icon);
      // The array is copied into the variant, so the local buffer may go away. A 22 x 22 icon
      // makes 22 * 22 * 4 = 1936 bytes.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Packs the text as the tooltip's title with an empty pixmap list. g_variant_new consumes the
  // builder, so it needs no clearing.
  GVariant* tooltip_value() const {
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &empty, tooltip.c_str(), "");
  }

  // Builds the full property set of one item. The index is zero-based and not checked here:
  // callers first test the dbusmenu id and then pass id - 1.
  GVariant* item_properties(size_t index) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const TrayMenuItem& item = menu[index];
    // An item without an id is a separator and carries no label or enabled state.
    if (item.id.empty()) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    }
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }

  // Builds the (id, properties, children) node for a dbusmenu id, or null when there is no such
  // item. With three items, layout(0, -1) gives the root with children 1, 2 and 3, layout(2, -1)
  // gives menu[1] without children, and layout(4, -1) gives null. Each builder must be either
  // consumed by a variant or cleared on every path, or its memory leaks.
  GVariant* layout(int parent, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    GVariantBuilder root_props;
    g_variant_builder_init(&root_props, G_VARIANT_TYPE("a{sv}"));
    if (parent == 0) {
      g_variant_builder_add(&root_props, "{sv}", "children-display", g_variant_new_string("submenu"));
      // Depth 0 asks for the node alone and -1 for all levels. The menu has one level, so every
      // non-zero depth gives the same answer.
      if (depth != 0) {
        for (size_t i = 0; i < menu.size(); ++i) {
          GVariantBuilder none;
          g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
          // Children travel as an array of variants, so each node is boxed in a "v" of its own.
          g_variant_builder_add(&children, "v",
                                g_variant_new("(i@a{sv}av)", static_cast<int>(i + 1), item_properties(i), &none));
        }
      }
      return g_variant_new("(i@a{sv}av)", 0, g_variant_builder_end(&root_props), &children);
    }
    // Only the root uses these properties, so the builder is released before the other cases.
    g_variant_builder_clear(&root_props);
    if (parent >= 1 && static_cast<size_t>(parent) <= menu.size()) {
      return g_variant_new("(i@a{sv}av)", parent, item_properties(parent - 1), &children);
    }
    g_variant_builder_clear(&children);
    return nullptr;
  }

  // Broadcasts to every listener, as no destination is named. The connection takes over floating
  // args, null means a signal without arguments, and a failure to send is ignored.
  void emit(const char* path, const char* interface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, signal, args, nullptr);
  }

  // Sends the request without waiting and ignores the outcome. NO_AUTO_START keeps the call from
  // launching a watcher on a desktop that has none running.
  void register_with_watcher() {
    g_dbus_connection_call(connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
  }
};

namespace {

using Impl = StatusNotifierTray::Impl;

// Answers from the current state on each read, so a setter only has to store its value and signal.
// Every name declared in kItemXml has a branch; null is left for names GDBus does not let through.
GVariant* item_property(const gchar* name, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::string_view n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("quorvane");
  if (n == "Title") return g_variant_new_string(self->title.c_str());
  if (n == "Status") return g_variant_new_string(self->visible ? "Active" : "Passive");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
  if (n == "IconPixmap") return self->pixmaps();
  if (n == "ToolTip") return self->tooltip_value();
  // False tells the host that a left click should send Activate rather than open the menu.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// A property's value from a D-Bus callback; a failure answers the caller an error.
GVariant* guarded_property(GVariant* (*property)(const gchar*, gpointer), const gchar* name, GError** error,
                           gpointer data) {
  GVariant* value = nullptr;
  if (auto failure = guarded("A tray property", [&] { value = property(name, data); })) {
    // GDBus turns a null return with the error set into an error reply to the caller.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", failure->c_str());
    return nullptr;
  }
  return value;
}

GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer data) {
  return guarded_property(item_property, name, error, data);
}

// Every declared method of the item returns nothing, so one empty reply serves them all. It goes
// out first, so the host does not wait for the application's callback. Only Activate has an
// effect; the others are acknowledged and dropped.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string_view(method) == "Activate" && self->callbacks.activated) {
    guarded("The tray icon's activation", [self] { self->callbacks.activated(); });
  }
}

// These values are constant, so the data pointer is not used. As with the item, each property
// declared in kMenuXml needs a branch here.
GVariant* menu_property(const gchar* name, gpointer) {
  std::string_view n(name);
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

GVariant* menu_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer data) {
  return guarded_property(menu_property, name, error, data);
}

// The menu items a call chose, by id and event; acted upon once the call is answered.
using MenuEvents = std::vector<std::pair<gint32, std::string>>;

// Turns a host's event into the application's callback. Anything but a click, such as hovering, is
// ignored, and a stale or invalid id is dropped silently because the call has already been
// answered.
void choose_menu_item(Impl* self, gint32 id, const std::string& event) {
  if (event != "clicked") return;
  // With three items, ids 1 to 3 pass while 0 (the root) and 4 are dropped. Testing for id < 1
  // first keeps a negative id from becoming a huge size_t.
  if (id < 1 || static_cast<size_t>(id) > self->menu.size()) return;
  // The callback receives the id from this copy, so its argument does not depend on what it does
  // to the menu.
  const TrayMenuItem item = self->menu[id - 1];
  // Checked at the moment of acting: if the first of two clicks in a batch disables the item, the
  // second is dropped.
  if (item.id.empty() || !item.enabled) return;
  if (self->callbacks.menu_chosen) self->callbacks.menu_chosen(item.id);
}

// Answers one menu call (each branch answers as its last step) and collects the items chosen.
void answer_menu_call(Impl* self, std::string_view m, GVariant* params, GDBusMethodInvocation* invocation,
                      MenuEvents& chosen) {
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    // The null skips the list of wanted property names; every property is sent whatever the host
    // asked for.
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    GVariant* layout = self->layout(parent, depth);
    if (layout == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such menu item");
      return;
    }
    // The "@" inserts the finished layout as it is and takes over its floating reference.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision, layout));
    return;
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    // "ai" allocates an iterator that has to be freed below, whereas the skipped name list
    // allocates nothing.
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_loop(ids, "i", &id)) {
      // Ids outside the menu, the root's 0 included, add no entry to the reply instead of failing
      // the whole call.
      if (id >= 1 && static_cast<size_t>(id) <= self->menu.size()) {
        g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id - 1));
      }
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    return;
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (id >= 1 && static_cast<size_t>(id) <= self->menu.size()) {
      GVariant* props = self->item_properties(id - 1);
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      // Sinking the floating dictionary and dropping it frees it. The value found holds a
      // reference of its own and stays valid.
      g_variant_unref(g_variant_ref_sink(props));
      if (value != nullptr) {
        // The value is no longer floating, so the reply takes its own reference and ours is
        // released afterwards.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
        return;
      }
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property");
    return;
  }
  if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // The event is only noted here. Its text points into the call's parameters, so it is copied
    // into a string that outlives them.
    chosen.emplace_back(id, event);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    gint32 id = 0;
    const gchar* event = nullptr;
    // g_variant_iter_loop frees the previous payload before it stores the next one, so this must
    // start as null, and leaving the loop early would leak it.
    GVariant* payload = nullptr;
    guint32 stamp = 0;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &payload, &stamp)) chosen.emplace_back(id, event);
    g_variant_iter_free(events);
    // Null stands for an empty array: no id is reported as an error, even one that
    // choose_menu_item() will later drop.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", nullptr));
    return;
  }
  if (m == "AboutToShow") {
    // False means the host need not fetch the layout again before showing it, since set_item()
    // announces changes when they happen.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method");
}

// Answers first and acts second, so a slow menu action does not hold up the host. An invocation
// must be answered exactly once; the error reply here depends on answer_menu_call() not having
// replied before it failed. After such a failure the collected choices are discarded.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  MenuEvents chosen;
  if (auto failure = guarded("A tray menu call", [&] { answer_menu_call(self, method, params, invocation, chosen); })) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", failure->c_str());
    return;
  }
  // Each choice is guarded on its own, so one failing action does not stop the later ones of an
  // EventGroup.
  for (const auto& [id, event] : chosen) {
    guarded("A tray menu choice", [&, id = id] { choose_menu_item(self, id, event); });
  }
}

// The third slot, the property setter, is null in both tables because every declared property is
// read-only.
const GDBusInterfaceVTable kItemVTable = {item_method, item_get_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_method, menu_get_property, nullptr, {}};

}  // namespace

StatusNotifierTray::StatusNotifierTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ends the watch first so that no new registration starts, then gives up the name, withdraws the
// objects and finally releases the connection. All this runs before impl_ is destroyed, since the
// callbacks still point to it.
StatusNotifierTray::~StatusNotifierTray() {
  if (!impl_) return;
  if (impl_->watcher_watch) g_bus_unwatch_name(impl_->watcher_watch);
  if (impl_->name_owner) g_bus_unown_name(impl_->name_owner);
  if (impl_->item_registration) g_dbus_connection_unregister_object(impl_->connection, impl_->item_registration);
  if (impl_->menu_registration) g_dbus_connection_unregister_object(impl_->connection, impl_->menu_registration);
  if (impl_->connection) g_object_unref(impl_->connection);
}

Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::create(GDBusConnection* connection, std::string title,
                                                                      std::vector<TrayMenuItem> menu, RgbaImage icon,
                                                                      std::string tooltip, TrayCallbacks callbacks) {
  if (connection == nullptr) return fail("The tray needs a session bus, and none is available");
  auto impl = std::make_unique<Impl>();
  // Takes a reference of its own, which the destructor releases; the caller keeps its own.
  impl->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  impl->title = std::move(title);
  impl->menu = std::move(menu);
  impl->icon = std::move(icon);
  impl->tooltip = std::move(tooltip);
  impl->callbacks = std::move(callbacks);
  impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), next_item_number++);

  GError* error = nullptr;
  GDBusNodeInfo* item_node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  // Each step runs only if the one before succeeded, because a GError that is already set must not
  // be passed on to another call.
  GDBusNodeInfo* menu_node = item_node ? g_dbus_node_info_new_for_xml(kMenuXml, &error) : nullptr;
  if (item_node && menu_node) {
    impl->item_registration = g_dbus_connection_register_object(connection, kItemPath, item_node->interfaces[0],
                                                                &kItemVTable, impl.get(), nullptr, &error);
    if (impl->item_registration) {
      impl->menu_registration = g_dbus_connection_register_object(connection, kMenuPath, menu_node->interfaces[0],
                                                                  &kMenuVTable, impl.get(), nullptr, &error);
    }
  }
  // The registrations hold their own references to the interface descriptions, so the parsed nodes
  // can go now whether or not registering worked.
  if (item_node) g_dbus_node_info_unref(item_node);
  if (menu_node) g_dbus_node_info_unref(menu_node);
  // Wrapped before the error is looked at, so that an early return runs the destructor. If the
  // item was registered but the menu was not, the item is withdrawn again.
  std::unique_ptr<StatusNotifierTray> tray(new StatusNotifierTray(std::move(impl)));
  if (error != nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return fail(message);
  }
  Impl* self = tray->impl_.get();
  // The objects are already exported at this point, so a host that sees the name appear can read
  // them at once.
  self->name_owner = g_bus_own_name_on_connection(connection, self->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  nullptr, nullptr, nullptr, nullptr);
  // (Re-)register whenever a tray host's watcher appears.
  self->watcher_watch = g_bus_watch_name_on_connection(
      connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        guarded("Registering the tray icon", [data] { static_cast<Impl*>(data)->register_with_watcher(); });
      },
      nullptr, self, nullptr);
  return tray;
}

const std::string& StatusNotifierTray::bus_name() const { return impl_->bus_name; }

// NewIcon carries no image; a host reacts by reading IconPixmap, which pixmaps() builds from the
// icon stored here.
void StatusNotifierTray::set_icon(RgbaImage icon) {
  impl_->icon = std::move(icon);
  impl_->emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
}

void StatusNotifierTray::set_tooltip(std::string tooltip) {
  impl_->tooltip = std::move(tooltip);
  impl_->emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
}

// Shows or hides the icon by status while both objects stay exported. An unchanged value sends
// nothing, and the signal carries the new status itself.
void StatusNotifierTray::set_visible(bool visible) {
  if (impl_->visible == visible) return;
  impl_->visible = visible;
  impl_->emit(kItemPath, "org.kde.StatusNotifierItem", "NewStatus",
              g_variant_new("(s)", visible ? "Active" : "Passive"));
}

// Changes the first item with this id and tells hosts about it. True means that the item exists,
// even when nothing changed and no signal was sent.
bool StatusNotifierTray::set_item(const std::string& item_id, const std::string& text, bool enabled) {
  for (size_t i = 0; i < impl_->menu.size(); ++i) {
    TrayMenuItem& item = impl_->menu[i];
    if (item.id != item_id) continue;
    if (item.text == text && item.enabled == enabled) return true;
    item.text = text;
    item.enabled = enabled;
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Sends all of the item's properties, not just the changed one, under its dbusmenu id: the
    // item at index 2 is announced as id 3.
    g_variant_builder_add(&updated, "(i@a{sv})", static_cast<int>(i + 1), impl_->item_properties(i));
    impl_->emit(kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
    return true;
  }
  return false;
}

}  // namespace qv::shell
