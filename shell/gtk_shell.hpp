#pragma once
// The GTK implementation of the shell (shell/ only: GTK and WebKit types).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/shell_port.hpp"
#include "app/support/json.hpp"
#include "app/support/xdg.hpp"
#include "shell/answer_socket.hpp"
#include "shell/asset_scope.hpp"
#include "shell/bulk_answers.hpp"
#include "shell/media_server.hpp"
#include "shell/portal_shortcuts.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/status_notifier.hpp"

namespace qv::shell {

class GtkShell : public ShellPort {
 public:
  explicit GtkShell(AppDescription description);
  ~GtkShell() override;

  int run();

  Status emit_all(std::string_view event, std::string payload_json) override;
  Status emit_main(std::string_view event, std::string payload_json) override;
  void set_tray_state(TrayState state) override;
  Status allow_asset_directory(const std::filesystem::path& folder, bool recursive) override;
  void restore_main_window() override;
  Status set_main_window_skip_taskbar(bool hide) override;
  void exit(int code) override;
  Status build_main_tray() override;
  Status open_uri(const std::string& uri) override;
  Status show_folder(const std::filesystem::path& folder) override;
  Result<bool> start_first_installed(const std::vector<std::vector<std::string>>& command_lines) override;
  Status check_autostart_entry(const std::filesystem::path& entry) override;

  void tray_menu_handler(const std::string& id);

  // The desktop functions the page may call through the bridge (window.quorvane.shell);
  // `reply` is called once, on the main thread or from a worker.
  using PageReply = std::function<void(Result<json::Json>)>;
  void call_page_function(const std::string& name, const json::Json& args, PageReply reply);

  // Test hooks, reached only through the automation interface (--automation).
  // The next file dialog is answered with these paths (none: cancelled) once it has opened.
  void queue_dialog_answer(std::vector<std::string> paths);
  // The options of every file dialog opened so far, as JSON texts.
  std::vector<std::string> dialog_requests() const;
  // The text of the clipboard (read on the main thread).
  std::string clipboard_text();
  // Title and body of every notification handed to the notification server.
  std::vector<std::pair<std::string, std::string>> sent_notifications() const;
  // Large answers the answer socket has sent whole (main thread).
  std::size_t answers_sent_over_socket() const { return answer_socket_ ? answer_socket_->answers_sent() : 0; }

 private:
  bool on_main_thread() const;
  // Runs on the main loop later (from any thread).
  void post(std::function<void()> work);
  // Runs on the main loop and waits for it (at once when already on the main thread). False when
  // the loop did not take it in time: the work is then withdrawn and never runs.
  bool run_on_main(const std::function<void()>& work);

  void build_window();
  void start_plugins();
  void connect_file_drop();
  void forget_page_shortcuts();
  void open_file_dialog(bool save, const json::Json& options, PageReply reply);
  void register_shortcut(const std::string& accelerator, PageReply reply);
  void unregister_shortcut(const std::string& accelerator, PageReply reply);
  void bind_portal_shortcuts(PageReply reply);
  Result<json::Json> is_shortcut_registered(const std::string& accelerator);
  void send_notification(const json::Json& options, PageReply reply);
  // On a worker: hands one notification to the server and answers.
  void show_notification(const std::string& title, const std::string& body, const PageReply& reply);
  void emit_internal(std::string_view event, const json::Json& payload);
  void start_automation_bus();

  static void on_activate(GApplication* app, gpointer data);
  // The body of on_activate: builds the application at the first activation, shows the window
  // at the others.
  void activate();
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  // The body of on_bridge_message: answers the call at once (`answered`) or hands it on with
  // `responder`, which answers it later.
  void take_page_call(JSCValue* value, WebKitScriptMessageReply* reply,
                      std::shared_ptr<commands::Responder>& responder, bool& answered);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession* session, gpointer data);

  AppDescription description_;
  std::thread::id main_thread_;
  GApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::atomic<bool> window_exists_{false};
  bool built_ = false;
  unsigned automation_registration_ = 0;
  AssetScope scope_;
  std::unique_ptr<StatusNotifierTray> tray_;
  std::unique_ptr<MediaServer> media_server_;
  std::string bridge_secret_;
  BulkAnswers bulk_answers_;
  // Serves bulk_answers_: declared after it, so it goes first.
  std::unique_ptr<AnswerSocket> answer_socket_;
  std::optional<int> exit_code_;

 public:
  // A global shortcut the page registered.
  struct Shortcut {
    GtkShell* shell;
    std::string accelerator;  // as the page wrote it
    std::string gtk;          // as the key grabber reads it
  };

 private:
  // Global shortcuts by their GTK accelerator.
  std::map<std::string, std::unique_ptr<Shortcut>> shortcuts_;
  bool key_grabber_ready_ = false;
  // Where no key grabber works (Wayland): the desktop portal, when it offers shortcuts.
  std::unique_ptr<PortalShortcuts> portal_shortcuts_;
  bool portal_probed_ = false;

  // File drops: the drag under way and its paths.
  GdkDragContext* drag_context_ = nullptr;
  std::vector<std::string> drag_paths_;
  bool drag_dropping_ = false;
  bool drag_entered_ = false;

  mutable std::mutex automation_mutex_;
  std::deque<std::vector<std::string>> dialog_answers_;
  std::vector<std::string> dialog_requests_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::mutex notify_mutex_;
};

}  // namespace qv::shell
