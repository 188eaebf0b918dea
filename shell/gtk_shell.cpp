// The desktop shell: one GtkWindow labelled `main` hosting the page in a WebKit view, the
// command bridge, events to the page, the tray, single instance and WebDriver automation.
#include "shell/gtk_shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "app/support/random.hpp"
#include "shell/app_config.hpp"
#include "shell/answer_socket.hpp"
#include "shell/bridge_script.hpp"
#include "shell/callback_guard.hpp"
#include "shell/desktop_launch.hpp"
#include "shell/main_thread_call.hpp"
#include "shell/page_schemes.hpp"
#include "shell/render_mode.hpp"
#include "shell/window_icon.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kTarget = "quorvane";
constexpr const char* kBridgeName = "quorvane";
constexpr const char* kNoMainWindow = "The main window is not available yet";
constexpr const char* kMainLoopBusy = "The window did not answer in time";

// A heap-held std::function run once by the main loop.
gboolean run_posted(gpointer data) {
  // The work goes through guarded because a C++ exception must not unwind through GLib's C frames.
  guarded("Work on the main loop", [data] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}
// GLib's destroy notification for posted work. It owns the heap copy made by post, so the function
// is freed even if its source is destroyed before it ever ran.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string json_string(std::string_view text) { return json::to_compact(json::Json(std::string(text))); }

// Builds the refusal the bridge returns, with the message escaped as a JSON string. "Malformed
// command call" becomes {"ok":false,"error":"Malformed command call"}.
std::string error_envelope(std::string_view message) {
  return fmt::format("{{\"ok\":false,\"error\":{}}}", json_string(message));
}

// Hands the page's call its answer (on the main thread).
void reply_now(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& envelope) {
  JSCValue* text = jsc_value_new_string(js, envelope.c_str());
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
}

}  // namespace

// The secret is drawn once per shell and stays the same for its lifetime. build_window hands the
// same value to the bridge script, the page scheme route and the answer socket, and take_page_call
// compares it, so it has to exist before build_window runs.
GtkShell::GtkShell(AppDescription description)
    : description_(std::move(description)),
      bridge_secret_(random::random_chars(40, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {}

GtkShell::~GtkShell() {
  // The tray goes before the application, since build_main_tray may have created it on the
  // application's own bus connection.
  tray_.reset();
  if (app_) g_object_unref(app_);
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Moves the work to the heap, where free_posted deletes it. GLib runs the callback at once when
// the calling thread already owns the default main context, so on the main thread inside the
// running loop the work can finish before post returns. Callers there must be ready for that.
void GtkShell::post(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                             free_posted);
}

bool GtkShell::run_on_main(const std::function<void()>& work) {
  // Work for the main thread is run in place: posting it and then waiting would block the very
  // thread that has to run it.
  if (on_main_thread()) {
    work();
    return true;
  }
  // The loop may already have ended (Quit): do not wait for ever.
  return run_and_wait([this](std::function<void()> posted) { post(std::move(posted)); }, work,
                      std::chrono::seconds(10));
}

// ---- ShellPort ------------------------------------------------------------------------------

Status GtkShell::emit_all(std::string_view event, std::string payload_json) {
  // Both arguments are spliced in as JavaScript source, so the payload must already be valid JSON.
  // An event "saved" with an empty payload gives the call ("saved", null). The leading check turns
  // the script into nothing on a page where the dispatch function is not defined, so such an event
  // is dropped.
  std::string script = fmt::format("window.__quorvaneDispatch && window.__quorvaneDispatch({}, {});",
                                   json_string(event), payload_json.empty() ? "null" : payload_json);
  // The view is touched only inside the posted work, as WebKit must be used on the main thread;
  // events may come from workers. No callback is passed, so a script error is not reported.
  post([this, script = std::move(script)] {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  // Success means that the event was queued, not that the page received it.
  return ok();
}

Status GtkShell::emit_main(std::string_view event, std::string payload_json) {
  // Read on the caller's thread, which is why the flag is atomic. It is false until build_window
  // is nearly done, and false again once the loop has ended.
  if (!window_exists_.load()) return fail(kNoMainWindow);
  return emit_all(event, std::move(payload_json));
}

void GtkShell::set_tray_state(TrayState state) {
  run_on_main([this, state] {
    TrayLook look = tray_look(state);
    // There is no tray before build_main_tray or on a desktop without a session bus; the state
    // change is then dropped.
    if (!tray_) return;
    tray_->set_item("toggle_recording", look.toggle_text, look.toggle_enabled);
    tray_->set_visible(true);
    // When no tinted image can be made, the previous icon stays while the text and tooltip still
    // change.
    if (auto image = tinted_tray_icon(look.colour.red, look.colour.green, look.colour.blue)) tray_->set_icon(*image);
    tray_->set_tooltip(look.tooltip);
  });
}

Status GtkShell::allow_asset_directory(const std::filesystem::path& folder, bool recursive) {
  return scope_.allow(folder, recursive);
}

void GtkShell::restore_main_window() {
  run_on_main([this] {
    if (window_ == nullptr) {
      log::warn(kTarget, "{}", kNoMainWindow);
      return;
    }
    // A minimized window is first restored, a hidden one (see on_delete_event) is then shown, and
    // only then is it raised and focused.
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // The GDK window is null until the widget is realized. The window manager carries out the
    // request later, so the log may still say minimized=true for a window that is about to appear.
    bool minimized = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    log::info(kTarget, "Main window restore requested (visible={}, minimized={})",
              gtk_widget_get_visible(GTK_WIDGET(window_)) ? "true" : "false", minimized ? "true" : "false");
  });
}

Status GtkShell::set_main_window_skip_taskbar(bool hide) {
  Status result = fail(kNoMainWindow);
  // The lambda writes to `result` on this stack frame. That relies on run_on_main withdrawing work
  // it gave up waiting for, so that nothing writes there after the return.
  if (!run_on_main([this, hide, &result] {
        if (window_ == nullptr) return;
        gtk_window_set_skip_taskbar_hint(window_, hide);
        result = ok();
      })) {
    return fail(kMainLoopBusy);
  }
  return result;
}

Status GtkShell::open_uri(const std::string& uri) { return launch_default_for_uri(uri); }

Status GtkShell::show_folder(const std::filesystem::path& folder) { return show_folder_in_file_manager(folder); }

Result<bool> GtkShell::start_first_installed(const std::vector<std::vector<std::string>>& command_lines) {
  return start_first_installed_program(command_lines);
}

Status GtkShell::check_autostart_entry(const std::filesystem::path& entry) { return check_desktop_entry(entry); }

void GtkShell::exit(int code) {
  // The code is stored before the quit is posted, because run() prefers it to the loop's own
  // status and the quit may take effect at once on the main thread.
  exit_code_ = code;
  post([this] {
    if (app_) g_application_quit(G_APPLICATION(app_));
  });
}

Status GtkShell::build_main_tray() {
  Status result = ok();
  bool ran = run_on_main([this, &result] {
    // The ids are a contract: tray_menu_handler compares them, and set_tray_state changes the
    // entry "toggle_recording" by its id. Rename them in all three places together.
    std::vector<TrayMenuItem> menu = {{"show", "Show Quorvane", true},
                                      {"new_meeting", "New Meeting", true},
                                      {"toggle_recording", "Start Recording", true},
                                      {"", "", true},
                                      {"quit", "Quit", true}};
    auto image = tinted_tray_icon(44, 37, 32);
    if (!image) {
      result = fail("Failed to build the tray icon");
      return;
    }
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    GDBusConnection* own_bus = nullptr;
    // The application's connection is borrowed, while g_bus_get_sync returns a reference of our
    // own. own_bus is therefore set only in the second case and tells which one must be released.
    // An application without the single-instance check may have no connection and takes this path.
    if (bus == nullptr) bus = own_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
      // No session bus (and so no tray host): the program runs without a tray icon.
      log::warn(kTarget, "The tray icon is not shown: there is no session bus");
      // `result` is still ok here, so a missing bus does not fail the set-up hook; tray_ stays
      // empty.
      return;
    }
    TrayCallbacks callbacks;
    callbacks.menu_chosen = [this](const std::string& id) { tray_menu_handler(id); };
    callbacks.activated = [this] { restore_main_window(); };
    auto tray = StatusNotifierTray::create(bus, kProductName, std::move(menu), std::move(*image),
                                           kDefaultTrayTooltip, std::move(callbacks));
    if (own_bus) g_object_unref(own_bus);
    if (!tray) {
      result = fail(tray.error());
      return;
    }
    // Set only after creation succeeded, so a non-empty tray_ is a usable one for set_tray_state.
    tray_ = std::move(*tray);
  });
  if (!ran) return fail(kMainLoopBusy);
  return result;
}

// ---- Handlers -------------------------------------------------------------------------------

void GtkShell::tray_menu_handler(const std::string& id) {
  if (id == "show") {
    restore_main_window();
  } else if (id == "new_meeting") {
    // The window is brought up before the event is sent, so that the user sees what the page opens
    // in response.
    restore_main_window();
    (void)emit_main("new-meeting-requested", "null");
  } else if (id == "toggle_recording") {
    bool recording = false;
    // The lock is held by a temporary and released at the end of this statement, before the event
    // goes out. Without a state nothing counts as recording, and the page is asked to start one.
    if (description_.state) recording = description_.state->meeting_store.lock()->recording != nullptr;
    (void)emit_main(recording ? "stop-recording-requested" : "direct-record-requested", "null");
  } else if (id == "quit") {
    exit(0);
  }
}

gboolean GtkShell::on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Hiding comes first and outside the guard, so the window goes away even when stopping the
  // microphone test fails.
  gtk_widget_hide(widget);
  guarded("Closing the window", [self] {
    if (!self->description_.state) return;
    std::unique_ptr<MicTest> test;
    {
      // The test is moved out under the lock and destroyed after this block, so that stopping the
      // capture does not hold up other users of the slot.
      auto slot = self->description_.state->mic_test_stream.lock();
      test = std::move(*slot);
    }
    test.reset();  // stops the capture
  });
  return TRUE;  // the close is prevented: the window only hides
}

// The page may only stay on the app's own scheme; anything else is refused.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
    return FALSE;
  }
  bool own_page = false;
  guarded("Deciding a navigation", [&] {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = request ? webkit_uri_request_get_uri(request) : "";
    // The closing slash ends the match at the origin: an address whose host merely begins with the
    // same text, such as the origin followed by ".example", does not pass.
    const std::string own = std::string(kPageOrigin) + "/";
    // A request for a new window is refused even for the app's own page, because only a plain
    // navigation can set this to true.
    own_page = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(own, 0) == 0;
    if (!own_page) log::warn(kTarget, "Navigation away from the app's page was blocked: {}", uri);
  });
  // Undecided (a failure) counts as away from the page.
  if (own_page) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean GtkShell::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::shared_ptr<commands::Responder> responder;
  bool answered = false;
  // `responder` and `answered` are passed by reference so that they still tell, after a failure
  // halfway, which answer path was reached. The page is waiting for a reply and must get one on
  // each path.
  auto failure = guarded("A call from the page", [&] { self->take_page_call(value, reply, responder, answered); });
  if (failure) {
    // Answered once: through the responder once it exists, which drops a second answer.
    if (responder) {
      responder->respond(fail(*failure));
    } else if (!answered) {
      reply_now(reply, jsc_value_get_context(value), error_envelope(*failure));
    }
  }
  return TRUE;
}

void GtkShell::take_page_call(JSCValue* value, WebKitScriptMessageReply* reply,
                              std::shared_ptr<commands::Responder>& responder, bool& answered) {
  JSCContext* js = jsc_value_get_context(value);
  auto refuse_now = [&](const std::string& message) {
    std::string envelope = error_envelope(message);
    // Set before the reply is sent: if sending fails, on_bridge_message does not use the same
    // reply a second time.
    answered = true;
    reply_now(reply, js, envelope);
  };

  // Only the app's own page in the window `main` may call.
  const char* current = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  std::string own = std::string(kPageOrigin) + "/";
  if (current == nullptr || std::string_view(current).rfind(own, 0) != 0) {
    log::warn(kTarget, "A command call from {} was refused", current ? current : "an unknown page");
    refuse_now("Commands may only be called by Quorvane's own page");
    return;
  }
  if (!jsc_value_is_string(value)) {
    refuse_now("Malformed command call");
    return;
  }
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto message = json::parse(text);
  const bool is_command = message && message->is_object() && message->contains("command") &&
                          (*message)["command"].is_string();
  const bool is_shell = message && message->is_object() && message->contains("shell") &&
                        (*message)["shell"].is_string();
  // Exactly one of the two must be a string. With both, true equals true; with neither, false
  // equals false, which also covers text that is not JSON or not an object. Past this point
  // `message` is known to be an object, which the lines below rely on.
  if (is_command == is_shell) {
    refuse_now("Malformed command call");
    return;
  }
  auto secret = message->find("secret");
  if (secret == message->end() || !secret->is_string() || *secret != bridge_secret_) {
    log::warn(kTarget, "A command call from outside the app's page script was refused");
    refuse_now("Commands may only be called by Quorvane's own page");
    return;
  }

  // The answer may come long after this handler has returned, so the reply and its context are
  // kept alive until send_envelope's posted work has used and released them.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  // Exactly one of the two answers is sent.
  auto send_envelope = [this, reply, js](std::string envelope) {
    // Commands may answer from a worker, but the reply and the JavaScript value belong to the main
    // thread, hence the post. The two references are given back right after the answer, so this
    // must run once per call.
    post([reply, js, envelope = std::move(envelope)] {
      reply_now(reply, js, envelope);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  auto bulk_envelope = [](const std::string& token) { return fmt::format("{{\"ok\":true,\"bulk\":\"{}\"}}", token); };
  responder = std::make_shared<commands::Responder>(
      [this, send_envelope, bulk_envelope](Result<std::string> result) {
        // A large answer waits for the bridge to read it through the page's scheme.
        send_envelope(!result ? error_envelope(result.error())
                      : result->size() >= kBulkAnswerBytes
                          ? bulk_envelope(bulk_answers_.put(std::move(*result)))
                          : fmt::format("{{\"ok\":true,\"value\":{}}}", *result));
      },
      [this, send_envelope, bulk_envelope](std::shared_ptr<commands::AnswerStream> stream) {
        // Read through the page's scheme while the rest is written. The first part goes with
        // the reply, so that the page shows it before the rest starts to arrive (which keeps the
        // page's process too busy to draw until the last part).
        // A first part too large for the reply (one huge meeting) stays in the stream.
        auto head = stream->take_front(kBulkHeadBytes);
        // The front part has to be taken before this line, which gives the stream away. From here
        // on only the token leads to the rest.
        const std::string token = bulk_answers_.put(std::move(stream));
        if (!head) {
          send_envelope(bulk_envelope(token));
          return;
        }
        if (!head->empty() && head->back() == '\n') head->pop_back();
        send_envelope(fmt::format("{{\"ok\":true,\"bulk\":\"{}\",\"head\":{}}}", token, *head));
      },
      kBulkAnswerBytes);

  if (is_shell) {
    json::Json args = message->contains("args") ? (*message)["args"] : json::Json(nullptr);
    // The reply lambda holds its own share of the responder, which keeps it alive until the
    // desktop function has finished.
    call_page_function((*message)["shell"].get<std::string>(), args,
                       [responder](Result<json::Json> result) { responder->respond(std::move(result)); });
    return;
  }

  commands::InvokeCall call;
  call.command = (*message)["command"].get<std::string>();
  // A call marked with bytesPayload has its "args" ignored, even when both are present.
  if (message->contains("bytesPayload")) {
    call.bytes_payload = true;
    call.arguments = nullptr;
  } else if (message->contains("args")) {
    call.arguments = (*message)["args"];
  } else {
    call.arguments = nullptr;
  }
  call.responder = responder;
  // Copied because `call` is moved into the dispatcher, and the text for an unknown command still
  // needs the name.
  std::string name = call.command;
  commands::CommandContext context{this, description_.state};
  bool handled = description_.invoke && description_.invoke(std::move(call), context);
  if (!handled) responder->respond(fail(commands::command_not_found_text(name)));
}

// ---- Automation -----------------------------------------------------------------------------

// Both only call C functions: no guard needed.
WebKitWebView* GtkShell::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Hands out the existing view instead of creating one, so the automation session drives the main
  // window itself.
  return static_cast<GtkShell*>(data)->view_;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, 0, 3, 4);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// ---- Building -------------------------------------------------------------------------------

void GtkShell::build_window() {
  // Without a data home the web profile lands in the temporary directory, so the window can still
  // be built.
  std::filesystem::path data_home = xdg::local_data_home().value_or(std::filesystem::temp_directory_path());
  std::string profile = (data_home / "quorvane" / "webview").string();
  std::string cache = (data_home / "quorvane" / "webview-cache").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  std::string media_base = std::string(kAssetScheme) + "://localhost";
  std::string media_origin;
  // Both servers start before the page schemes and the bridge script are set up: the content
  // policy needs their origins and the script their addresses. A failed start leaves the origin
  // empty and only costs a warning; media then keeps the asset scheme address from above.
  if (auto server = MediaServer::start(scope_)) {
    media_server_ = std::move(*server);
    media_base = media_server_->base();
    media_origin = media_server_->origin();
  } else {
    log::warn(kTarget, "Local audio cannot be played: {}", server.error());
  }
  std::string socket_address;
  std::string socket_origin;
  if (auto socket = AnswerSocket::start(bulk_answers_, bridge_secret_, kPageOrigin)) {
    answer_socket_ = std::move(*socket);
    socket_address = answer_socket_->address();
    socket_origin = answer_socket_->origin();
  } else {
    log::warn(kTarget, "Large command answers go through the page scheme: {}", socket.error());
  }
  register_page_schemes(context_, scope_, content_security_policy(media_origin, socket_origin),
                        BulkAnswerRoute{&bulk_answers_, bridge_secret_, [this](WebKitWebView* view) {
                                          // The route accepts a request only from the main view
                                          // while it shows the app's own page, the same rule
                                          // take_page_call applies to commands.
                                          const char* uri = view_ && view == view_ ? webkit_web_view_get_uri(view_) : nullptr;
                                          return uri != nullptr && std::string_view(uri).starts_with(
                                                                       std::string(kPageOrigin) + "/");
                                        }});
  if (description_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only into the top frame of the app's own page: no other page or frame ever holds the bridge.
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  const gchar* allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(media_base, bridge_secret_, socket_address).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler name is registered, so that no message can arrive without a
  // receiver.
  g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", kBridgeName).c_str(),
                   G_CALLBACK(on_bridge_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (!gpu_render_node_present()) {
    log::info(kTarget, "No GPU render node: the page is painted by the CPU");
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // The context, script manager and automation flag are construction properties and cannot be
  // changed later, so everything above has to be ready by now. The view keeps its own references
  // to the manager and settings, and ours are dropped below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       description_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // Committed is the point where the new document replaces the old one.
                     // Clearing earlier would take answers away from a page that may still be
                     // reading them; a reload passes here too.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     guarded("Forgetting the page's shortcuts and answers", [data] {
                       auto* self = static_cast<GtkShell*>(data);
                       self->forget_page_shortcuts();
                       self->bulk_answers_.clear();  // answers to the page that was replaced
                     });
                   }),
                   this);
  connect_file_drop();
  // A page process that dies is started again with the page.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                     // The reload commits like any other, so the dead page's shortcuts and waiting
                     // answers are cleared by the load-changed handler above.
                     webkit_web_view_load_uri(view, kPageEntry);
                   }),
                   nullptr);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), kMainWindowLabel);
  gtk_window_set_title(window_, kProductName);
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = make_window_icon()) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Only the view is shown here. The window itself stays hidden until something such as
  // restore_main_window shows it.
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  window_exists_ = true;
  // Loading comes last, when the script, the policy check and the signal handlers are in place, so
  // that the first page already runs under them.
  webkit_web_view_load_uri(view_, kPageEntry);
}

void GtkShell::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (auto failure = guarded("Building the application", [self] { self->activate(); })) {
    std::string text = fmt::format("Error while building Quorvane: {}", *failure);
    std::fprintf(stderr, "%s\n", text.c_str());
    self->exit_code_ = 101;
    g_application_quit(G_APPLICATION(self->app_));
  }
}

void GtkShell::activate() {
  GtkShell* self = this;
  // GApplication sends "activate" both for the first start and for each later launch that hands
  // over to this process; built_ tells them apart.
  if (self->built_) {
    // A second launch of the program.
    self->restore_main_window();
    return;
  }
  self->built_ = true;
  // GApplication does not know about the plain GtkWindow. Without this hold its run call would
  // return as soon as activation is over.
  g_application_hold(G_APPLICATION(self->app_));
  for (const auto& folder : self->description_.context.initial_asset_folders) (void)self->scope_.allow(folder, true);
  self->start_plugins();
  self->build_window();
  if (self->description_.automation) self->start_automation_bus();
  // The page is on its way in the web view's own processes; the state it will ask for is
  // finished meanwhile.
  if (!self->description_.state && self->description_.await_state) {
    // This blocks the main thread. Calls the page makes meanwhile wait in the main loop, and by
    // the time take_page_call sees them the state is set, provided await_state does not turn the
    // loop itself.
    auto state = self->description_.await_state();
    if (!state) {
      std::fprintf(stderr, "%s\n", state.error().c_str());
      self->exit_code_ = 101;
      g_application_quit(G_APPLICATION(self->app_));
      return;
    }
    self->description_.state = std::move(*state);
  }
  Status setup = ok();
  if (self->description_.setup && self->description_.state) {
    // Runs on the main thread, so shell functions the hook calls, such as build_main_tray, run in
    // place instead of waiting for a loop that is busy here.
    setup = self->description_.setup(*self, *self->description_.state);
  }
  if (!setup) {
    std::string text = fmt::format("Error while building Quorvane: {}", setup.error());
    log::error(kTarget, "{}", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    self->exit_code_ = 101;
    g_application_quit(G_APPLICATION(self->app_));
    return;
  }
  // The event loop is ready: bring the window forward once more.
  self->post([self] { self->restore_main_window(); });
}

namespace {
// The application registered early by hand_over_to_running_instance, kept for run().
GApplication* registered_app = nullptr;

// Registers the application's unique name. True when another process holds it: that process
// was asked to show its window.
bool register_or_hand_over(GApplication* app, GError** error, bool* registered) {
  *registered = g_application_register(G_APPLICATION(app), nullptr, error);
  // False covers two cases, which the caller tells apart by `registered`: registration failed, or
  // this process is now the one that owns the name.
  if (!*registered || !g_application_get_is_remote(G_APPLICATION(app))) return false;
  g_application_activate(G_APPLICATION(app));
  // Activating a remote application only queues a message, and the caller ends soon after; without
  // the flush it could be lost.
  g_dbus_connection_flush_sync(g_application_get_dbus_connection(G_APPLICATION(app)), nullptr, nullptr);
  return true;
}
}  // namespace

bool hand_over_to_running_instance() {
  // This process already holds the name from an earlier call, so there is no other instance to
  // hand over to.
  if (registered_app != nullptr) return false;
  GApplication* app = g_application_new(kAppIdentifier, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  bool registered = false;
  if (register_or_hand_over(app, &error, &registered)) {
    g_object_unref(app);
    return true;
  }
  g_clear_error(&error);
  // Failing to register does not stop start-up: run() tries again and falls back to an application
  // without the check.
  if (!registered) {
    g_object_unref(app);
    return false;
  }
  // The reference is kept on purpose: dropping it would give up the name, and another launch could
  // take it before run() starts.
  registered_app = app;
  return false;
}

void choose_file_dialogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A value the user has set is respected, even one that turns the portal off. The bus is asked
    // only when the variable is absent.
    if (std::getenv("GTK_USE_PORTAL") == nullptr && session_bus_offers("org.freedesktop.portal.Desktop")) {
      setenv("GTK_USE_PORTAL", "1", 0);
    }
  });
}

int GtkShell::run() {
  // Set before anything else, because run_on_main compares against it to choose between running in
  // place and waiting.
  main_thread_ = std::this_thread::get_id();
  choose_file_dialogs();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Error while building Quorvane: cannot open the display\n");
    return 101;
  }
  GError* error = nullptr;
  bool registered = registered_app != nullptr;
  if (registered) {
    // Takes over the application and its reference, leaving the global empty so that there is a
    // single owner.
    app_ = std::exchange(registered_app, nullptr);
  } else {
    app_ = g_application_new(kAppIdentifier, G_APPLICATION_DEFAULT_FLAGS);
    if (register_or_hand_over(app_, &error, &registered)) return 0;
  }
  if (!registered) {
    // Without a session bus there is no single-instance check; run on our own.
    log::warn(kTarget, "Single instance is not available: {}", error ? error->message : "unknown");
    g_clear_error(&error);
    g_object_unref(app_);
    // A non-unique application does not claim a name, so it can run without the bus. Each launch
    // then opens a window of its own.
    app_ = g_application_new(kAppIdentifier, G_APPLICATION_NON_UNIQUE);
  }
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  char program[] = "quorvane";
  // Only a program name is passed, so GApplication goes straight to "activate" and does not try to
  // interpret the real arguments; options such as --automation arrive in the description.
  char* argv[] = {program, nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  // Workers may outlive the loop. From here emit_main refuses their events instead of posting to a
  // loop that no longer turns.
  window_exists_ = false;
  // A code set by exit() or by a failed build wins over the loop's status. The optional keeps a
  // deliberate exit(0) apart from no code at all.
  if (exit_code_) return *exit_code_;
  return status;
}

int run(AppDescription description) {
  // The shell lives until the process ends: workers may still hold it when the loop stops.
  auto* shell = new GtkShell(std::move(description));
  return shell->run();
}

}  // namespace qv::shell
