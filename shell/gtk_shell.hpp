#pragma once
// The GTK implementation of the shell (shell/ only: GTK and WebKit types).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/shell_port.hpp"
#include "app/support/xdg.hpp"
#include "shell/asset_scope.hpp"
#include "shell/media_server.hpp"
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

  void tray_menu_handler(const std::string& id);

 private:
  bool on_main_thread() const;
  // Runs on the main loop later (from any thread).
  void post(std::function<void()> work);
  // Runs on the main loop and waits for it (at once when already on the main thread). False when
  // the loop did not take it in time: the work is then withdrawn and never runs.
  bool run_on_main(const std::function<void()>& work);

  void build_window();
  void start_automation_bus();

  static void on_activate(GApplication* app, gpointer data);
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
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
  std::optional<int> exit_code_;
};

}  // namespace qv::shell
