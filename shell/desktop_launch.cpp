/*
 * Asks GLib and the session bus to open addresses and folders, checks desktop entries and starts
 * programs. Showing a folder first looks for a file manager on the bus and, without one, passes
 * the same address to the default handler. The bus lookups block the calling thread until they are
 * answered or time out. GLib errors come back as text through one helper that also frees them.
 */
#include "shell/desktop_launch.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

namespace qv::shell {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";

// Frees the error after copying its message, so the caller must not use its pointer afterwards; a
// null error gives a fixed text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Whether a name on the bus has an owner now or can be started by the bus.
bool bus_offers(GDBusConnection* bus, const char* name) {
  // A failed call, or no reply within two seconds, counts as no owner, and the second question is
  // still asked.
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) return true;
  }
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (names == nullptr) return false;
  bool found = false;
  GVariantIter* iter = nullptr;
  const gchar* each = nullptr;
  // "&s" lends strings that belong to `names`, so `names` is released only after the loop.
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &each)) found = found || g_strcmp0(each, name) == 0;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

}  // namespace

bool session_bus_offers(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool offered = bus_offers(bus, name);
  g_object_unref(bus);
  return offered;
}

Status launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(take_error(error));
  return ok();
}

Status show_folder_in_file_manager(const std::filesystem::path& folder) {
  GError* error = nullptr;
  // The path must be absolute, or GLib gives an error here instead of an address.
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri == nullptr) return fail(take_error(error));
  std::unique_ptr<char, decltype(&g_free)> owned(uri, g_free);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    bool offered = bus_offers(bus, kFileManagerName);
    if (offered) {
      // The null ends the array for "^as". g_variant_new copies the strings, so the address may be
      // freed while the call is still on its way.
      const gchar* uris[] = {uri, nullptr};
      // Not waited for: the file manager answers when it has opened the window.
      g_dbus_connection_call(bus, kFileManagerName, "/org/freedesktop/FileManager1", kFileManagerName, "ShowFolders",
                             g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                             nullptr);
      g_object_unref(bus);
      // Success means only that the call was handed over, since no callback takes its reply.
      return ok();
    }
    g_object_unref(bus);
  }
  return launch_default_for_uri(uri);
}

Status check_desktop_entry(const std::filesystem::path& entry) {
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, &error)) {
    g_key_file_unref(keys);
    return fail(take_error(error));
  }
  // Building the info looks up the program without starting it.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keys);
  g_key_file_unref(keys);
  if (info == nullptr) return fail("the desktop does not find the program that the entry starts");
  g_object_unref(info);
  return ok();
}

// Empty lines and programs not on PATH are skipped, but a program that is found and fails to start
// ends the search with its error. With lines for a and b and only b installed, b is started and
// the answer is true.
Result<bool> start_first_installed_program(const std::vector<std::vector<std::string>>& command_lines) {
  for (const auto& line : command_lines) {
    if (line.empty()) continue;
    char* program = g_find_program_in_path(line.front().c_str());
    if (program == nullptr) continue;
    std::vector<gchar*> argv;
    // The path that was found stands in for the bare name; the later entries point into `line`,
    // which outlives the call.
    argv.push_back(program);
    for (size_t i = 1; i < line.size(); ++i) argv.push_back(const_cast<gchar*>(line[i].c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the program is started through an intermediate child,
    // so it leaves no zombie behind and nobody waits for it.
    gboolean started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr,
                                     nullptr, &error);
    g_free(program);
    if (!started) return fail(take_error(error));
    return true;
  }
  return false;
}

}  // namespace qv::shell
