/*
 * Tests the tray icon over a real D-Bus session bus, and skips where there is none. The tray is
 * exported on one connection and called from a second one, as a desktop panel would do it. Both
 * work on the main context of the test's thread, so each call is sent asynchronously and the
 * context is run until the reply is there. Replies are GVariants that the receiver must release:
 * property unpacks one, and text_of prints and releases one.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/status_notifier.hpp"

namespace qv::shell {
namespace {

// Calls a method from a second connection while the tray's own main context keeps running.
GVariant* call(GDBusConnection* client, const std::string& dest, const char* path, const char* interface,
               const char* method, GVariant* args) {
  // Lives on the stack and is written by the callback; the loop below does not end before that has
  // happened, so the pointer stays valid.
  struct State {
    GVariant* reply = nullptr;
    bool done = false;
  } state;
  // A synchronous call would block this thread, and the tray could not answer on it. The call
  // takes over the floating `args`, and its 5000 ms limit makes sure that the callback comes even
  // without an answer.
  g_dbus_connection_call(
      client, dest.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        s->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A failed call marks the test as failed but lets it go on; the reply is then null, so
        // callers check for that.
        if (error) ADD_FAILURE() << error->message;
        g_clear_error(&error);
        s->done = true;
      },
      &state);
  while (!state.done) g_main_context_iteration(nullptr, TRUE);
  // The caller owns the reply and has to unref it.
  return state.reply;
}

GVariant* property(GDBusConnection* client, const std::string& dest, const char* path, const char* interface,
                   const char* name) {
  GVariant* reply = call(client, dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Get wraps the value in a variant inside a tuple. This takes a reference of its own to the
  // inner value, which therefore outlives the reply.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string text_of(GVariant* v) {
  std::string out = v ? g_variant_print(v, FALSE) : "<none>";
  if (v) g_variant_unref(v);
  return out;
}

class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs after a skip too, which is why it checks both connections for null.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session bus";
    GError* error = nullptr;
    server = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(server, nullptr) << (error ? error->message : "");
    // A private connection beside the shared one above, so that calls travel through the bus. The
    // message bus flag makes it register there and get a unique name.
    client = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(client, nullptr) << (error ? error->message : "");
    // The same three numbers are looked for in the exported pixels below.
    auto icon = tinted_tray_icon(44, 37, 32);
    ASSERT_TRUE(icon.has_value());
    TrayCallbacks callbacks;
    // The callbacks keep a pointer to the fixture, and TearDown drops the tray while the fixture
    // is still whole.
    callbacks.menu_chosen = [this](const std::string& id) { chosen.push_back(id); };
    callbacks.activated = [this] { ++activations; };
    // Over D-Bus the entries go by their place in this list, counted from 1: 2 is "new_meeting", 3
    // is "toggle_recording", 4 the separator and 5 "quit". The entry with empty id and label is
    // the separator.
    auto created = StatusNotifierTray::create(server, "Quorvane",
                                              {{"show", "Show Quorvane", true},
                                               {"new_meeting", "New Meeting", true},
                                               {"toggle_recording", "Start Recording", true},
                                               {"", "", true},
                                               {"quit", "Quit", true}},
                                              *icon, kDefaultTrayTooltip, callbacks);
    ASSERT_TRUE(created.has_value()) << created.error();
    tray = std::move(*created);
    // Calls go to the connection itself; its well-known name is owned asynchronously.
    dest = g_dbus_connection_get_unique_name(server);
    // Gives up after 500 tries without failing; the tests check the name themselves.
    for (int i = 0; i < 500 && !name_owned(); ++i) g_main_context_iteration(nullptr, FALSE);
  }
  void TearDown() override {
    // The tray was created on the server connection, so it goes before that connection is
    // released.
    tray.reset();
    if (client) g_object_unref(client);
    if (server) g_object_unref(server);
  }

  // Asks the bus itself, not the tray, whether the well-known name has an owner. A failed call
  // counts as not owned.
  bool name_owned() {
    GVariant* r = call(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", tray->bus_name().c_str()));
    gboolean owned = FALSE;
    if (r) g_variant_get(r, "(b)", &owned);
    if (r) g_variant_unref(r);
    return owned;
  }

  std::string dest;
  GDBusConnection* server = nullptr;
  GDBusConnection* client = nullptr;
  std::unique_ptr<StatusNotifierTray> tray;
  std::vector<std::string> chosen;
  int activations = 0;
};

TEST_F(StatusNotifierTest, ExportsTheMenuTooltipAndIdleIcon) {
  const std::string name = dest;
  EXPECT_TRUE(name_owned());
  EXPECT_EQ(tray->bus_name().rfind("org.kde.StatusNotifierItem-", 0), 0u);
  // Asks for the whole menu: parent 0 is the root, depth -1 means all levels, and an empty name
  // list means all properties.
  GVariant* layout = call(client, name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  std::string printed = text_of(layout);
  EXPECT_NE(printed.find("'label': <'Show Quorvane'>"), std::string::npos) << printed;
  // Places in the printed layout stand for the order of the menu entries.
  EXPECT_LT(printed.find("New Meeting"), printed.find("Start Recording"));
  EXPECT_LT(printed.find("Start Recording"), printed.find("'type': <'separator'>"));
  EXPECT_LT(printed.find("'type': <'separator'>"), printed.find("'label': <'Quit'>"));

  // The four parts are icon name, icon images, title and text; the tray fills only the title. The
  // bytes E2 80 94 are a long dash.
  EXPECT_EQ(text_of(property(client, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip")),
            "('', [], 'Quorvane \xE2\x80\x94 Meeting recorder', '')");
  EXPECT_EQ(text_of(property(client, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ItemIsMenu")),
            "false");
  GVariant* pixmaps = property(client, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 44);
  EXPECT_EQ(height, 44);
  gsize n = 0;
  // The pointer leads into the memory of `bytes`, so that is released only after the last pixel
  // check.
  auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
  // Four bytes for each pixel: 44 * 44 * 4 = 7744.
  ASSERT_EQ(n, 44u * 44u * 4u);
  // The middle bar's core is opaque and the idle colour.
  size_t at = (20 * 44 + 22) * 4;
  // Row 20, column 22 starts at byte (20 * 44 + 22) * 4 = 3608. Alpha comes first, then red, green
  // and blue.
  EXPECT_EQ(argb[at], 255);
  EXPECT_EQ(argb[at + 1], 44);
  EXPECT_EQ(argb[at + 2], 37);
  EXPECT_EQ(argb[at + 3], 32);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
}

TEST_F(StatusNotifierTest, ClicksReachTheHandlersAndDisabledItemsCannotBeChosen) {
  const std::string name = dest;
  EXPECT_TRUE(name_owned());
  EXPECT_EQ(tray->bus_name().rfind("org.kde.StatusNotifierItem-", 0), 0u);
  // Returns only after the tray has replied, so the set_item calls below fall between the clicks
  // as written.
  auto click = [&](int id) {
    GVariant* r = call(client, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  };
  click(2);
  click(4);  // the separator
  // While the entry is disabled, a click on it is answered but reaches no handler.
  ASSERT_TRUE(tray->set_item("toggle_recording", "Start Recording", false));
  click(3);
  ASSERT_TRUE(tray->set_item("toggle_recording", "Stop Recording", true));
  click(3);
  click(5);
  // Five clicks give three entries: the separator and the disabled item are missing.
  EXPECT_EQ(chosen, (std::vector<std::string>{"new_meeting", "toggle_recording", "quit"}));
  // Changing the item keeps its number, so 3 now shows the new label. The reply is printed whole,
  // as a tuple with the variant in it.
  EXPECT_EQ(text_of(call(client, name, "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
                         g_variant_new("(is)", 3, "label"))),
            "(<'Stop Recording'>,)");

  GVariant* r = call(client, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", 0, 0));
  if (r) g_variant_unref(r);
  r = call(client, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
           g_variant_new("(ii)", 0, 0));
  if (r) g_variant_unref(r);
  // Activate calls the handler once; ContextMenu does not call it.
  EXPECT_EQ(activations, 1);
  // An id that is not in the menu is reported as false.
  EXPECT_FALSE(tray->set_item("nope", "x", true));

  tray->set_tooltip("Quorvane \xE2\x80\x94 Transcribing meeting...");
  // A hidden tray stays on the bus and still answers; it shows its state as 'Passive'.
  tray->set_visible(false);
  EXPECT_EQ(text_of(property(client, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip")),
            "('', [], 'Quorvane \xE2\x80\x94 Transcribing meeting...', '')");
  EXPECT_EQ(text_of(property(client, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Status")),
            "'Passive'");
}

}  // namespace
}  // namespace qv::shell
