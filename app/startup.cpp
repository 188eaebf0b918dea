#include "app/startup.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/app_state.hpp"
#include "app/data_folders.hpp"
#include "app/settings_store.hpp"
#include "app/setup_hook.hpp"
#include "app/support/clock.hpp"
#include "app/support/log.hpp"
#include "app/support/pools.hpp"
#include "app/support/text.hpp"
#include "app/support/xdg.hpp"
#include "app/webview_check.hpp"
#include "audio/import_leftovers.hpp"
#include "audio/meeting_folders.hpp"
#include "models/download_sources.hpp"
#include "models/model_catalog.hpp"
#include "shell/desktop_shell.hpp"
#include "storage/meeting_database.hpp"

namespace qv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtractingSuffix = ".extracting";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The model folder as text; empty when the path is not valid UTF-8.
std::string path_text(const fs::path& path) {
  std::string native = path.string();
  return text::is_valid_utf8(native) ? native : std::string();
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && flag == argv[i]) return true;
  }
  return false;
}

}  // namespace

std::string_view webview_download_url() { return QUORVANE_WEBVIEW_DOWNLOAD_URL; }

EngineKind engine_kind_for(std::string_view engine_type) {
  return text::to_lower(engine_type) == "moonshine" ? EngineKind::Moonshine : EngineKind::Parakeet;
}

void clean_orphaned_extractions(const fs::path& models_folder, const CancelRegistry& registry) {
  std::error_code ec;
  fs::directory_iterator it(models_folder, ec);
  if (ec) return;
  // Advanced with an error code: a failing read of the folder ends the clean-up instead of
  // throwing out of start-up.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::string name = text::utf8_lossy(entry.path().filename().string());
    if (!ends_with(name, kExtractingSuffix)) continue;
    // symlink_status: a link is never taken for the folder it points to.
    std::error_code status_error;
    if (!fs::is_directory(entry.symlink_status(status_error)) || status_error) continue;
    std::string_view id = name;
    while (ends_with(id, kExtractingSuffix)) id.remove_suffix(kExtractingSuffix.size());
    if (registry.cancel_flag_exists(std::string(id))) continue;
    log::info("quorvane::model_manager", "Cleaning up orphaned extraction dir: {}", name);
    std::error_code remove_error;
    fs::remove_all(entry.path(), remove_error);
  }
}

void install_log_sink() {
  const fs::path file = xdg::log_dir() / "quorvane.log";
  if (auto installed = log::install_sink({.log_file = file, .to_stdout = true}); !installed) {
    (void)log::install_sink({.log_file = {}, .to_stdout = true});
    log::warn("quorvane", "{}; logging to standard output only", installed.error());
  }
}

StartupPlatform default_startup_platform() {
  return StartupPlatform{
      .read_webview_version = platform_webview_probe_reader(),
      .show_error_box = [](const std::string& caption, const std::string& text) {
        shell::show_error_box(caption, text);
      },
      .open_url = [](const std::string& url) { shell::open_with_default_handler(url); },
      .hand_over_to_running_instance = [] { return shell::hand_over_to_running_instance(); },
  };
}

Result<std::shared_ptr<AppState>> prepare_app_state() {
  // 2. Settings.
  std::optional<std::string> settings_notice;
  Settings settings = load_settings(&settings_notice);

  // 3. Models folder.
  const fs::path models_folder = models_dir();
  {
    std::error_code ec;
    fs::create_directories(models_folder, ec);
  }

  // 4. Configured model.
  const EngineKind engine = engine_kind_for(settings.engine_type);
  const fs::path model_folder = model_dir_for(models_folder, settings.model);
  {
    std::error_code ec;
    auto status = fs::status(model_folder, ec);
    if (ec || !fs::exists(status)) log::warn("quorvane", "Configured transcription model is not downloaded yet");
  }

  // 5. Start time.
  const std::uint64_t started_ms = clock::now_unix_millis();

  // 6. and 8. Shared objects: flags false and level cells 0.0 by construction.
  auto state = std::make_shared<AppState>();
  *state->transcriber_slot->lock() = Transcriber(path_text(model_folder), engine);
  state->model_last_used_ms->store(started_ms);

  // 7. Meeting database.
  const fs::path data_folder = app_data_dir();
  migrate_legacy_data_folder(data_folder);
  {
    std::error_code ec;
    fs::create_directories(data_folder / "meetings", ec);
  }
  auto opened = open_meeting_database(data_folder / "meetings.sqlite3");
  if (!opened) return fail(opened.error());

  // 9. Assemble the state.
  const fs::path recordings = recordings_root(settings.recording_directory);
  *state->settings.lock() = std::move(settings);
  *state->settings_notice.lock() = std::move(settings_notice);
  {
    auto store = state->meeting_store.lock();
    store->connection = std::move(opened->connection);
    store->library_error = std::move(opened->library_error);
    // Folders left by imports killed before their meeting reached the library (never one a row
    // names; nothing when the library could not be opened, as then no row can be checked).
    if (!store->library_error) {
      (void)remove_unfinished_imports(store->connection,
                                      {data_folder / "meetings", recordings});
    }
  }

  // 10. Folders left by interrupted unpacking.
  clean_orphaned_extractions(models_folder, *state->cancel_registry);
  return state;
}

int application_main(int argc, char** argv) { return application_main(argc, argv, default_startup_platform()); }

int application_main(int argc, char** argv, const StartupPlatform& platform) {
  // A closed standard output must not end the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  install_log_sink();

  // 1. The web-view runtime.
  if (!check_webview2_runtime(platform.read_webview_version)) {
    platform.show_error_box(kWebviewMissingCaption, kWebviewMissingText);
    // Started without waiting; a failure to start it is ignored.
    platform.open_url(std::string(webview_download_url()));
    return 1;
  }

  // A second launch only brings the running instance forward.
  if (platform.hand_over_to_running_instance && platform.hand_over_to_running_instance()) return 0;

  // Under automation (tests), the download sources and the trusted authorities may come from
  // the environment (see models/download_sources.hpp).
  if (has_flag(argc, argv, "--automation")) {
    if (auto applied = apply_automation_download_overrides(); !applied) {
      log::warn("quorvane::model_manager", "{}; keeping the built-in download sources", applied.error());
    }
  }

  // 2. to 10. The settings, the models folder, the meeting database and the shared state are
  // prepared on a thread of their own while the shell starts the window and its page (the web
  // view's own processes take most of a launch); the shell waits for them before the set-up hook,
  // so nothing reaches the state before it is whole. A thread that cannot be started leaves the
  // work to the wait itself.
  shell::choose_file_dialogs();
  std::future<Result<std::shared_ptr<AppState>>> prepared;
  try {
    prepared = std::async(std::launch::async, prepare_app_state);
  } catch (const std::system_error&) {
    prepared = std::async(std::launch::deferred, prepare_app_state);
  }
  auto awaited = std::make_shared<decltype(prepared)>(std::move(prepared));

  // 12. The shell's configuration, made on a thread with an 8 MiB stack.
  shell::AppContext context;
  std::optional<std::string> context_failure;
  auto built = run_on_thread_with_stack(
      8 * 1024 * 1024,
      [&] {
        try {
          context = shell::build_app_context();
        } catch (const std::exception& e) {
          context_failure = e.what();
        }
      },
      "unable to create thread with 8MiB stack");
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 101;
  }
  if (context_failure) {
    std::fprintf(stderr, "Failed to create the application configuration: %s\n", context_failure->c_str());
    return 101;
  }

  // 11., 13., 14. The shell builds the application (plug-ins, managed state, handlers, the set-up
  // hook) and runs the event loop; its exit code ends the process.
  shell::AppDescription description;
  description.await_state = [awaited] { return awaited->get(); };
  description.context = std::move(context);
  description.setup = [](ShellPort& shell, AppState& app) { return setup_app(shell, app); };
  description.automation = has_flag(argc, argv, "--automation");
  return shell::run(std::move(description));
}

}  // namespace qv
