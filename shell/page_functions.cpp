// The desktop functions of window.quorvane.shell: clipboard writing, the open and save dialogs,
// notifications, global shortcuts, the application's name and version, the window, file drops.
// Every other name is refused, reading the clipboard among them.
#include <keybinder.h>
#include <libnotify/notify.h>

#include <set>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "app/support/pools.hpp"
#include "shell/accelerator.hpp"
#include "shell/app_config.hpp"
#include "shell/callback_guard.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_functions.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kTarget = "quorvane";
constexpr const char* kShortcutEvent = "quorvane://global-shortcut";
constexpr const char* kDropEvent = "quorvane://drag-drop";
constexpr const char* kUriList = "text/uri-list";

// The reply of functions that have no result to give, and of a cancelled dialog.
json::Json null_value() { return json::Json(nullptr); }

// A missing key and a value of another type look the same to the caller, while an empty string
// still counts as given.
std::optional<std::string> text_option(const json::Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts: a missing key, the number 1 and the text "true" all give false.
bool bool_option(const json::Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// "*.mp3" written so that MP3 and Mp3 match too.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // The character functions need a non-negative value, and a plain char may be negative for
    // bytes outside ASCII.
    unsigned char u = static_cast<unsigned char>(c);
    // Each letter becomes a class of its two cases, so "mp3" gives "*.[mM][pP]3".
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Inside a class a wildcard stands for itself: "a?" gives "*.[aA][?]", which wants a real
      // question mark.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// URIs that do not name a local file are skipped, so the result can be shorter than the list
// dropped, or empty. Data without URIs gives a null list, which both the loop and g_strfreev
// accept.
std::vector<std::string> paths_from_uris(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

// Atoms are interned, so comparing them compares the type names. The target list belongs to the
// drag context and is not freed here.
bool offers_uri_list(GdkDragContext* context) {
  GdkAtom wanted = gdk_atom_intern_static_string(kUriList);
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == wanted) return true;
  }
  return false;
}

// The position is the one GTK gives with the drag signals, relative to the web view's widget. A
// "leave" carries no paths and the position 0, 0.
json::Json drop_event(const char* type, const std::vector<std::string>& paths, int x, int y) {
  json::Json event = json::Json::object();
  event["type"] = type;
  event["paths"] = paths;
  event["position"] = json::Json{{"x", x}, {"y", y}};
  return event;
}

}  // namespace

// The gate in front of call_page_function. A name added here also needs a branch there, since that
// chain ends without calling reply for a name it does not handle, and the page would wait for an
// answer that never comes.
bool is_page_function(std::string_view name) {
  // Built once, on the first call. The transparent comparison lets a string_view be looked up
  // without making a std::string.
  static const std::set<std::string, std::less<>> allowed = {
      "clipboard.writeText",       "dialog.open",
      "dialog.save",               "notification.isPermissionGranted",
      "notification.requestPermission", "notification.send",
      "globalShortcut.register",   "globalShortcut.unregister",
      "globalShortcut.isRegistered", "app.getVersion",
      "app.getName",               "window.show",
      "window.unminimize",         "window.setFocus"};
  return allowed.contains(name);
}

std::string page_function_refusal(std::string_view name) {
  return fmt::format("The shell function {} is not allowed", name);
}

// Compares the display's type name as text, so no X11 header is needed. No display at all counts
// as not X11. The answer decides between the key grabber and the desktop portal for global
// shortcuts.
static bool is_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
}

// The desktop services behind the page's functions, started before the window exists, in this
// order: clipboard writing and the file dialogs (GTK's own, nothing to start), notifications,
// launch at login (the commands' autostart entries, nothing to start), global shortcuts (the key
// grabber, with no shortcut: the page registers them). Logging and the single instance are
// started by then (start-up's log sink, the application's unique name).
void GtkShell::start_plugins() {
  {
    // show_notification starts the library too when it is not running, and does so on a pool
    // thread; the lock keeps the two from initialising it at once. A failure here is only logged,
    // as that later call tries again.
    std::lock_guard lock(notify_mutex_);
    if (!notify_is_initted() && !notify_init(kProductName)) {
      log::warn(kTarget, "Notifications are not available: the notification library did not start");
    }
  }
  // The flag lets register_shortcut call this function again without a second initialisation. On
  // other displays nothing is started here, and the portal is tried at the first registration.
  if (is_x11_display() && !key_grabber_ready_) {
    keybinder_init();
    key_grabber_ready_ = true;
  }
}

void GtkShell::emit_internal(std::string_view event, const json::Json& payload) {
  (void)emit_all(event, json::to_compact(payload));
}

// Checks the name, then either answers at once or moves reply into the helper that answers later.
// After such a move reply must not be used again in this function.
void GtkShell::call_page_function(const std::string& name, const json::Json& args, PageReply reply) {
  if (!is_page_function(name)) {
    log::warn(kTarget, "The page asked for the shell function {}, which is not allowed", name);
    reply(fail(page_function_refusal(name)));
    return;
  }
  // Arguments of another kind count as an empty object, so a missing field gets its own error
  // message below.
  const json::Json options = args.is_object() ? args : json::Json::object();
  // Gives the error back instead of replying, so that each shortcut branch still owns reply and
  // can pass it on.
  auto accelerator = [&]() -> Result<std::string> {
    auto text = text_option(options, "accelerator");
    if (!text) return fail("A shortcut must be given as text");
    return *text;
  };
  if (name == "clipboard.writeText") {
    auto text = text_option(options, "text");
    if (!text) return reply(fail("Only text can be written to the clipboard"));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // GTK copies the text, so the local string may end with this branch. The length is counted in
    // bytes, not characters.
    gtk_clipboard_set_text(clipboard, text->c_str(), static_cast<gint>(text->size()));
    // Kept by the desktop's clipboard manager, where one runs, after the program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    reply(null_value());
  } else if (name == "dialog.open" || name == "dialog.save") {
    open_file_dialog(name == "dialog.save", options, std::move(reply));
  } else if (name == "notification.isPermissionGranted") {
    // The desktop asks no permission for notifications.
    reply(json::Json(true));
  } else if (name == "notification.requestPermission") {
    reply(json::Json("granted"));
  } else if (name == "notification.send") {
    send_notification(options, std::move(reply));
  } else if (name == "globalShortcut.register") {
    auto acc = accelerator();
    if (!acc) return reply(fail(acc.error()));
    register_shortcut(*acc, std::move(reply));
  } else if (name == "globalShortcut.unregister") {
    auto acc = accelerator();
    if (!acc) return reply(fail(acc.error()));
    unregister_shortcut(*acc, std::move(reply));
  } else if (name == "globalShortcut.isRegistered") {
    auto acc = accelerator();
    reply(acc ? is_shortcut_registered(*acc) : Result<json::Json>(fail(acc.error())));
  } else if (name == "app.getVersion") {
    reply(json::Json(kAppVersion));
  } else if (name == "app.getName") {
    reply(json::Json(kProductName));
  } else if (window_ == nullptr) {
    // This test stands before the window functions because they use window_ directly. The branches
    // above it can be reached without a main window, so a new function that needs the window
    // belongs below.
    reply(fail("The main window is not available yet"));
  } else if (name == "window.show") {
    gtk_widget_show(GTK_WIDGET(window_));
    reply(null_value());
  } else if (name == "window.unminimize") {
    gtk_window_deiconify(window_);
    reply(null_value());
  } else if (name == "window.setFocus") {
    gtk_window_present(window_);
    reply(null_value());
  }
}

// ---- Dialogs --------------------------------------------------------------------------------

namespace {
// One open dialog. open_file_dialog allocates it, the response signal and the automation timer
// carry it as a bare pointer, and finish_dialog deletes it together with the chooser's reference.
struct DialogRun {
  GtkShell* shell;
  GtkFileChooserNative* chooser;
  GtkShell::PageReply reply;
  bool multiple;
  bool answered = false;
};

// Answers the page and ends the run; run is gone afterwards, so callers must not touch it. No
// value and an empty list both answer null. Otherwise multiple sets the shape: one chosen file
// gives ["/a.mp3"] when it is true and "/a.mp3" when it is false.
void finish_dialog(DialogRun* run, std::optional<std::vector<std::string>> paths) {
  if (run->answered) return;
  run->answered = true;
  if (!paths || paths->empty()) {
    run->reply(null_value());
  } else if (run->multiple) {
    run->reply(json::Json(*paths));
  } else {
    run->reply(json::Json(paths->front()));
  }
  // Destroying a native dialog does not release the reference that open_file_dialog got when it
  // created the chooser, so that is dropped separately.
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(run->chooser));
  g_object_unref(run->chooser);
  delete run;
}

// The dialog's answer from a callback: a failure answers as a cancelled dialog (it is logged).
void answer_dialog(DialogRun* run, const std::function<std::vector<std::string>()>& chosen) {
  // chosen runs inside the guard and before finish_dialog is entered. If it throws, the run is
  // still unanswered, and the second call can answer null and clean up.
  if (guarded("Answering a file dialog", [&] { finish_dialog(run, chosen()); })) {
    guarded("Closing a file dialog", [run] { finish_dialog(run, std::nullopt); });
  }
}

void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  answer_dialog(run, [&] {
    std::vector<std::string> paths;
    // Cancel and closing the dialog arrive as other response codes; the empty list makes
    // finish_dialog answer null.
    if (response != GTK_RESPONSE_ACCEPT) return paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(run->chooser));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      // GTK hands over both the names and the list: each name is freed once copied, the list's
      // nodes after the loop.
      g_free(f->data);
    }
    g_slist_free(files);
    return paths;
  });
}
}  // namespace

// Builds the dialog, shows it and returns without waiting; the answer comes later through
// on_dialog_response or, under automation, through the timer below.
void GtkShell::open_file_dialog(bool save, const json::Json& options, PageReply reply) {
  // A save dialog ignores both options: "multiple": true with dialog.save still answers a single
  // path, not an array.
  const bool directory = !save && bool_option(options, "directory");
  const bool multiple = !save && bool_option(options, "multiple");
  auto title = text_option(options, "title");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : (save ? "Save" : "Open"), window_, action, nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(files, multiple);
  // The answer is made of file names, so places that have only a URI are kept out.
  gtk_file_chooser_set_local_only(files, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);

  if (auto default_path = text_option(options, "defaultPath"); default_path && !default_path->empty()) {
    std::filesystem::path path(*default_path);
    // With an error code these checks do not throw for a path that cannot be read; it counts as
    // not being there.
    std::error_code ec;
    // An existing folder is simply opened. For "/music/a.mp3" the dialog opens in /music if that
    // exists; saving then suggests the name a.mp3, and opening selects the file.
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(files, path.c_str());
    } else {
      if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(files, path.parent_path().c_str());
      }
      // A name to save under need not exist yet, so it is only typed in, while a file to open can
      // be selected only if it is there.
      if (save) {
        gtk_file_chooser_set_current_name(files, path.filename().c_str());
      } else if (std::filesystem::exists(path, ec)) {
        gtk_file_chooser_set_filename(files, path.c_str());
      }
    }
  }
  auto filters = options.find("filters");
  if (filters != options.end() && filters->is_array()) {
    for (const auto& filter : *filters) {
      // A malformed entry is skipped by itself, and the other filters still apply.
      if (!filter.is_object()) continue;
      GtkFileFilter* file_filter = gtk_file_filter_new();
      auto name = text_option(filter, "name");
      gtk_file_filter_set_name(file_filter, name ? name->c_str() : "");
      auto extensions = filter.find("extensions");
      if (extensions != filter.end() && extensions->is_array()) {
        for (const auto& extension : *extensions) {
          if (!extension.is_string()) continue;
          std::string ext = extension.get<std::string>();
          // "*" is passed through, because any_case_pattern would turn it into "*.[*]", which
          // matches only names ending in a literal ".*". The temporary pattern lives until the
          // call has returned.
          gtk_file_filter_add_pattern(file_filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
        }
      }
      gtk_file_chooser_add_filter(files, file_filter);  // the chooser takes the filter
    }
  }

  auto* run = new DialogRun{this, chooser, std::move(reply), multiple};
  // Connected before the dialog is shown, so that no response can come before its handler.
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), run);
  std::optional<std::vector<std::string>> queued;
  {
    // Guards the automation records shared with queue_dialog_answer and dialog_requests. It is
    // released before the dialog is shown.
    std::lock_guard lock(automation_mutex_);
    if (description_.automation) {
      // The record is the page's own options plus the kind, for example
      // {"title":"Pick","kind":"open"}.
      json::Json request = options;
      request["kind"] = save ? "save" : "open";
      dialog_requests_.push_back(json::to_compact(request));
      // Answers are used in the order they were queued, one for each dialog. With none queued, the
      // dialog waits for a user even under automation.
      if (!dialog_answers_.empty()) {
        queued = std::move(dialog_answers_.front());
        dialog_answers_.pop_front();
      }
    }
  }
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  if (queued) {
    // A test answers in the user's place once the dialog is up.
    struct Answer {
      DialogRun* run;
      std::vector<std::string> paths;
    };
    // The timer source owns the Answer and deletes it through the last argument once the callback
    // has returned, so answer stays valid there even after its run is deleted.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 300,
        [](gpointer data) -> gboolean {
          auto* answer = static_cast<Answer*>(data);
          // Hidden first, because answer_dialog deletes the run through which the chooser is
          // reached.
          gtk_native_dialog_hide(GTK_NATIVE_DIALOG(answer->run->chooser));
          answer_dialog(answer->run, [answer] { return answer->paths; });
          return G_SOURCE_REMOVE;
        },
        new Answer{run, std::move(*queued)}, [](gpointer data) { delete static_cast<Answer*>(data); });
  }
}

// Must be called before the dialog opens, since open_file_dialog looks at the queue once. An empty
// list answers as a cancelled dialog.
void GtkShell::queue_dialog_answer(std::vector<std::string> paths) {
  std::lock_guard lock(automation_mutex_);
  dialog_answers_.push_back(std::move(paths));
}

std::vector<std::string> GtkShell::dialog_requests() const {
  std::lock_guard lock(automation_mutex_);
  return dialog_requests_;
}

std::string GtkShell::clipboard_text() {
  std::string text;
  run_on_main([&text] {
    // GTK waits for the clipboard's owner by running the main loop, so other callbacks may run
    // before this returns. Without text it gives null, and the result stays empty.
    gchar* value = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (value) text = value;
    g_free(value);
  });
  return text;
}

// ---- Notifications --------------------------------------------------------------------------

void GtkShell::send_notification(const json::Json& options, PageReply reply) {
  auto title = text_option(options, "title");
  // The title is required; a missing body, or one that is not text, is sent as an empty one.
  if (!title) return reply(fail("A notification needs a title"));
  std::string body = text_option(options, "body").value_or("");
  // The server answers over the bus, which can take a while: not on the main loop.
  blocking_pool().post([this, title = *title, body, reply = std::move(reply)] {
    // This runs on a pool thread, and so does the reply. An exception while showing becomes an
    // error reply, and the second guard covers that reply itself. Title and body are captured as
    // copies because options is only borrowed for the call.
    if (auto failure = guarded("Showing a notification", [&] { show_notification(title, body, reply); })) {
      guarded("Answering a notification", [&] { reply(fail(*failure)); });
    }
  });
}

void GtkShell::show_notification(const std::string& title, const std::string& body, const PageReply& reply) {
  {
    // Held through the whole exchange with the server, so notifications go out one at a time.
    std::lock_guard lock(notify_mutex_);
    if (!notify_is_initted() && !notify_init(kProductName)) {
      reply(fail("Notifications are not available"));
      return;
    }
    // A server that reads the body as markup gets it escaped, so the page's text shows as written.
    std::string text = body;
    GList* caps = notify_get_server_caps();
    // If the server gives no capabilities the list is empty, markup is false and the body goes out
    // unchanged.
    bool markup = g_list_find_custom(caps, "body-markup", reinterpret_cast<GCompareFunc>(g_strcmp0)) != nullptr;
    g_list_free_full(caps, g_free);
    if (markup) {
      // "a < b" becomes "a &lt; b". Only the body is escaped, not the title.
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      text = escaped;
      g_free(escaped);
    }
    NotifyNotification* notice = notify_notification_new(title.c_str(), text.c_str(), nullptr);
    notify_notification_set_app_name(notice, kProductName);
    GError* error = nullptr;
    bool shown = notify_notification_show(notice, &error);
    g_object_unref(notice);
    if (!shown) {
      std::string text = error ? error->message : "the notification server did not answer";
      g_clear_error(&error);
      log::warn(kTarget, "A notification could not be shown: {}", text);
      reply(fail(fmt::format("The notification could not be shown: {}", text)));
      return;
    }
    {
      // Taken while notify_mutex_ is held; code that needs both locks must keep this order. The
      // record holds the page's own body, not the escaped text, and only notifications that were
      // shown.
      std::lock_guard automation(automation_mutex_);
      notifications_.emplace_back(title, body);
    }
  }
  // Both locks are released by now, so a slow reply does not hold up the next notification.
  reply(null_value());
}

std::vector<std::pair<std::string, std::string>> GtkShell::sent_notifications() const {
  std::lock_guard lock(automation_mutex_);
  return notifications_;
}

// ---- Global shortcuts -----------------------------------------------------------------------

namespace {
// The key grabber calls this with the Shortcut that register_shortcut bound. The event carries the
// accelerator as the page wrote it, not the GTK form, so the page can match it to its handler.
// This route reports presses only, while the portal reports releases as well.
void on_shortcut_pressed(const char*, void* data) {
  guarded("A global shortcut's press", [data] {
    auto* shortcut = static_cast<GtkShell::Shortcut*>(data);
    json::Json event = json::Json::object();
    event["shortcut"] = shortcut->accelerator;
    event["state"] = "Pressed";
    (void)shortcut->shell->emit_all(kShortcutEvent, json::to_compact(event));
  });
}
}  // namespace

// Shortcuts are kept under their GTK form, so two spellings that gtk_accelerator_for turns into
// the same text share one entry. On X11 the key grabber binds a single key and the answer is
// immediate; elsewhere the portal binds the whole set and answers later.
void GtkShell::register_shortcut(const std::string& accelerator, PageReply reply) {
  auto gtk = gtk_accelerator_for(accelerator);
  if (!gtk) {
    log::warn(kTarget, "A global shortcut was refused: {}", gtk.error());
    return reply(fail(gtk.error()));
  }
  if (auto it = shortcuts_.find(*gtk); it != shortcuts_.end()) {
    // The same keys again: the page's newest handler takes the presses.
    it->second->accelerator = accelerator;
    return reply(null_value());
  }
  // Made before binding because the key grabber stores its address. Moving the unique_ptr into the
  // map leaves the object where it is, and a failed bind frees it with nothing recorded.
  auto shortcut = std::make_unique<Shortcut>(Shortcut{this, accelerator, *gtk});
  if (is_x11_display()) {
    if (!key_grabber_ready_) start_plugins();
    if (!keybinder_bind(gtk->c_str(), on_shortcut_pressed, shortcut.get())) {
      return reply(fail(fmt::format("The shortcut {} could not be registered: another program holds it", accelerator)));
    }
    shortcuts_.emplace(*gtk, std::move(shortcut));
    return reply(null_value());
  }
  // The portal is looked for once. If none was found, later registrations fail at the check below
  // without another attempt.
  if (!portal_probed_) {
    portal_probed_ = true;
    portal_shortcuts_ = PortalShortcuts::connect([this](const std::string& id, bool down) {
      // The id is the map's key. A press that arrives after its shortcut was removed finds no
      // entry and is dropped.
      auto it = shortcuts_.find(id);
      if (it == shortcuts_.end()) return;
      json::Json event = json::Json::object();
      event["shortcut"] = it->second->accelerator;
      event["state"] = down ? "Pressed" : "Released";
      (void)emit_all(kShortcutEvent, json::to_compact(event));
    });
  }
  if (!portal_shortcuts_) return reply(fail("Global shortcuts are not available on this desktop"));
  // Checked before the entry is stored, because bind_portal_shortcuts leaves out keys without a
  // trigger and would not report this one.
  if (!portal_trigger_for(*gtk)) return reply(fail(fmt::format("The shortcut {} is not valid", accelerator)));
  std::string key = *gtk;
  // Stored first, since bind_portal_shortcuts builds its set from the map; the callback takes the
  // entry out again when binding fails.
  shortcuts_.emplace(key, std::move(shortcut));
  bind_portal_shortcuts([this, key, reply = std::move(reply)](Result<json::Json> bound) {
    if (!bound) shortcuts_.erase(key);
    reply(std::move(bound));
  });
}

// The portal binds the whole set at once.
void GtkShell::bind_portal_shortcuts(PageReply reply) {
  std::vector<PortalShortcuts::Binding> set;
  for (const auto& [gtk, shortcut] : shortcuts_) {
    // The GTK form serves as the id, which the portal hands back with each press and release.
    if (auto trigger = portal_trigger_for(gtk)) set.push_back({gtk, *trigger});
  }
  portal_shortcuts_->bind(std::move(set), [reply = std::move(reply)](Status done) {
    if (!done) return reply(fail(done.error()));
    reply(null_value());
  });
}

void GtkShell::unregister_shortcut(const std::string& accelerator, PageReply reply) {
  auto gtk = gtk_accelerator_for(accelerator);
  if (!gtk) return reply(fail(gtk.error()));
  auto it = shortcuts_.find(*gtk);
  // Removing a shortcut that is not registered succeeds, so the page may ask twice.
  if (it == shortcuts_.end()) return reply(null_value());
  shortcuts_.erase(it);
  if (portal_shortcuts_) {
    // The entry is already erased, so binding the remaining set again leaves it out. The page gets
    // null whether or not that succeeds.
    bind_portal_shortcuts([reply = std::move(reply)](Result<json::Json> bound) {
      if (!bound) log::warn(kTarget, "The remaining global shortcuts could not be bound again: {}", bound.error());
      reply(null_value());
    });
    return;
  }
  keybinder_unbind(gtk->c_str(), on_shortcut_pressed);
  reply(null_value());
}

// Answers from the program's own map; it does not tell whether another program holds the keys.
Result<json::Json> GtkShell::is_shortcut_registered(const std::string& accelerator) {
  auto gtk = gtk_accelerator_for(accelerator);
  if (!gtk) return fail(gtk.error());
  return json::Json(shortcuts_.contains(*gtk));
}

// A page that loads anew has lost its handlers: its shortcuts go with them.
void GtkShell::forget_page_shortcuts() {
  if (shortcuts_.empty()) return;
  if (portal_shortcuts_) {
    shortcuts_.clear();
    // An empty set replaces the former one. No call from the page is waiting, so the outcome is
    // not used.
    portal_shortcuts_->bind({}, [](Status) {});
    return;
  }
  // Unbound before the map is cleared, because the key grabber still points to the Shortcut
  // objects in it.
  for (auto& [gtk, shortcut] : shortcuts_) keybinder_unbind(gtk.c_str(), on_shortcut_pressed);
  shortcuts_.clear();
}

// ---- File drops -----------------------------------------------------------------------------

// Files dragged onto the window reach the page as drag-and-drop events with their paths; any
// other drag is left to the web view.
void GtkShell::connect_file_drop() {
  // The handlers share the state of one drag. The first motion of a new context asks for the file
  // list; when it arrives, drag-data-received sends "enter", and later motions send "over". A drop
  // asks for the list again and ends in "drop", while a real departure ends in "leave".
  // drag_context_ names the drag being followed, and drag_entered_ records that the page has been
  // told of it.
  GtkWidget* view = GTK_WIDGET(view_);
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<GtkShell*>(data);
                     if (!offers_uri_list(context)) return FALSE;
                     // The drag source needs an answer to each motion, so this comes before the
                     // guarded part, which may fail.
                     gdk_drag_status(context, GDK_ACTION_COPY, time);
                     guarded("A drag over the window", [&] {
                       if (self->drag_context_ != context) {
                         self->drag_context_ = context;
                         self->drag_entered_ = false;
                         self->drag_dropping_ = false;
                         self->drag_paths_.clear();
                         // The list arrives later through drag-data-received. Until then
                         // drag_entered_ is false and no "over" is sent.
                         gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
                       } else if (self->drag_entered_) {
                         self->emit_internal(kDropEvent, drop_event("over", self->drag_paths_, x, y));
                       }
                     });
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<GtkShell*>(data);
                     if (!offers_uri_list(context)) return FALSE;
                     self->drag_context_ = context;
                     self->drag_dropping_ = true;
                     gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                                  guint, guint time, gpointer user) {
                     auto* self = static_cast<GtkShell*>(user);
                     if (context != self->drag_context_) return;
                     // Keeps the web view's remaining handlers from taking the same data. Data for
                     // other drags has already been passed on by the check above.
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     bool dropping = self->drag_dropping_;
                     auto failure = guarded("Files dragged onto the window", [&] {
                       self->drag_paths_ = paths_from_uris(data);
                       if (dropping) {
                         // A drop can come before the first list has arrived; "enter" is then sent
                         // first, so the page still sees it before "drop".
                         if (!self->drag_entered_) {
                           self->emit_internal(kDropEvent, drop_event("enter", self->drag_paths_, x, y));
                         }
                         self->emit_internal(kDropEvent, drop_event("drop", self->drag_paths_, x, y));
                       } else if (!self->drag_entered_) {
                         self->drag_entered_ = true;
                         self->emit_internal(kDropEvent, drop_event("enter", self->drag_paths_, x, y));
                       }
                     });
                     if (dropping) {
                       // The drop ends here whatever happened, so the desktop stops waiting for it.
                       gtk_drag_finish(context, !failure && !self->drag_paths_.empty(), FALSE, time);
                       // Forgetting the context also makes a leave check still waiting in the loop
                       // end without an event.
                       self->drag_context_ = nullptr;
                       self->drag_entered_ = false;
                       self->drag_dropping_ = false;
                     }
                   }),
                   this);
  g_signal_connect(view, "drag-leave",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
                     auto* self = static_cast<GtkShell*>(data);
                     if (context != self->drag_context_) return;
                     g_signal_stop_emission_by_name(widget, "drag-leave");
                     // A drop also begins with a leave: let the loop see first which it is.
                     struct Leave {
                       GtkShell* self;
                       GdkDragContext* context;
                     };
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         [](gpointer data) -> gboolean {
                           auto [self, context] = *static_cast<Leave*>(data);
                           // A drop that followed the leave has set drag_dropping_ or already
                           // cleared the context, and a new drag has replaced it; in these cases
                           // nothing has left. The stored context is only compared, so it does not
                           // matter if GTK has freed it.
                           if (self->drag_context_ != context || self->drag_dropping_) return G_SOURCE_REMOVE;
                           if (self->drag_entered_) {
                             guarded("A drag leaving the window",
                                     [self] { self->emit_internal(kDropEvent, drop_event("leave", {}, 0, 0)); });
                           }
                           // With no context remembered, a drag that comes back counts as new and
                           // asks for its files again.
                           self->drag_context_ = nullptr;
                           self->drag_entered_ = false;
                           return G_SOURCE_REMOVE;
                         },
                         new Leave{self, context}, [](gpointer data) { delete static_cast<Leave*>(data); });
                   }),
                   this);
}

}  // namespace qv::shell
