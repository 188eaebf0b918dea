#include "app/setup_hook.hpp"

#include <unordered_set>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/data_folders.hpp"
#include "app/install_kind.hpp"
#include "app/support/log.hpp"
#include "app/support/pools.hpp"
#include "audio/meeting_folders.hpp"
#include "models/update_checker.hpp"
#include "processing/meeting_files.hpp"
#include "storage/library_reads.hpp"
#include "storage/meeting_queries.hpp"
#include "transcription/model_selection.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Jobs that a previous process left queued or running can never finish now.
void mark_unfinished_jobs_interrupted(AppState& state) {
  auto store = state.meeting_store.lock();
  auto done = store->connection.execute(
      "UPDATE processing_jobs SET status = 'interrupted' WHERE status IN ('queued', 'running')");
  (void)done;  // a failure leaves the rows as they are
}

// The recordings folder a stored track was made in: two levels above the file, when the
// stored path has them.
std::optional<fs::path> recordings_folder_of(const std::string& stored_path) {
  if (stored_path.empty()) return std::nullopt;
  fs::path file(stored_path);
  fs::path meeting_folder = file.parent_path();
  if (meeting_folder.empty() || meeting_folder == file) return std::nullopt;
  fs::path root = meeting_folder.parent_path();
  if (root.empty() || root == meeting_folder) return std::nullopt;
  if (!root.is_absolute()) return std::nullopt;
  return root;
}

// The folder a stored track or mix lies in, when the stored path is absolute.
std::optional<fs::path> meeting_folder_of(const std::string& stored_path) {
  if (stored_path.empty()) return std::nullopt;
  fs::path file(stored_path);
  fs::path folder = file.parent_path();
  if (!file.is_absolute() || folder.empty() || folder == file || folder == folder.root_path()) return std::nullopt;
  return folder;
}

std::vector<const std::string*> stored_audio_paths(const Meeting& meeting) {
  std::vector<const std::string*> paths{&meeting.microphone_path, &meeting.system_audio_path};
  if (meeting.mixed_audio_path) paths.push_back(&*meeting.mixed_audio_path);
  return paths;
}

// The recordings folder of every stored meeting, and then each meeting's own folder: the scope
// does not take a recordings folder as wide as the home folder, and a meeting's own folder keeps
// its audio playable there. A folder already inside an allowed one adds nothing.
Status allow_stored_meeting_folders(ShellPort& shell, AppState& state) {
  std::vector<Meeting> meetings;
  {
    auto store = state.meeting_store.lock();
    meetings = load_meeting_audio_paths(store->connection);
  }
  // Each folder is allowed once: a meeting's tracks share its folder, and most meetings share
  // one recordings folder, so a large library would otherwise settle the same folder thousands
  // of times before the window shows.
  std::unordered_set<std::string> allowed_folders;
  auto allow_each = [&](auto folder_of) -> Status {
    for (const Meeting& meeting : meetings) {
      for (const std::string* path : stored_audio_paths(meeting)) {
        auto folder = folder_of(*path);
        if (!folder || !allowed_folders.insert(folder->string()).second) continue;
        if (auto allowed = shell.allow_asset_directory(*folder, true); !allowed) return allowed;
      }
    }
    return ok();
  };
  if (auto allowed = allow_each([](const std::string& path) { return recordings_folder_of(path); }); !allowed) {
    return allowed;
  }
  return allow_each([](const std::string& path) { return meeting_folder_of(path); });
}

}  // namespace

SetupBackgroundWork default_background_work() {
  SetupBackgroundWork work;
  work.sync_meeting_folders = [](AppState& state, ShellPort& shell) {
    FolderSyncSteps steps;
    steps.rename_meeting_folder = [](MeetingStore& store, const std::string& id) { rename_meeting_folder(store, id); };
    steps.write_meeting_files = [](MeetingStore& store, const std::string& id) { write_meeting_files(store, id); };
    sync_meeting_folders(state.meeting_store, steps);
    // A renamed folder keeps its meeting playable.
    if (auto allowed = allow_stored_meeting_folders(shell, state); !allowed) {
      log::warn("quorvane", "Could not allow playback from the meeting folders: {}", allowed.error());
    }
  };
  work.startup_update_check = [](ShellPort& shell) { startup_update_check(shell, default_update_environment()); };
  work.update_check_loop = [](ShellPort& shell) { update_check_loop(shell, default_update_environment); };
  work.is_packaged_install = [] { return is_packaged_install(); };
  work.model_idle_watcher = [](AppState& state, ShellPort& shell) { run_model_idle_watcher(state, shell); };
  return work;
}

Status setup_app(ShellPort& shell, AppState& state) { return setup_app(shell, state, default_background_work()); }

Status setup_app(ShellPort& shell, AppState& state, const SetupBackgroundWork& work) {
  mark_unfinished_jobs_interrupted(state);

  if (auto allowed = shell.allow_asset_directory(app_data_dir() / "meetings", true); !allowed) return allowed;
  {
    auto settings = state.settings.lock();
    if (settings->recording_directory && !settings->recording_directory->empty()) {
      if (auto allowed = shell.allow_asset_directory(*settings->recording_directory, true); !allowed) return allowed;
    }
  }
  if (auto allowed = allow_stored_meeting_folders(shell, state); !allowed) return allowed;

  bool hide_dock_icon = state.settings.lock()->hide_dock_icon;
  if (auto applied = shell.set_main_window_skip_taskbar(hide_dock_icon); !applied) return applied;

  if (auto tray = shell.build_main_tray(); !tray) return tray;

  shell.restore_main_window();

  if (work.sync_meeting_folders) {
    blocking_pool().post([&state, &shell, sync = work.sync_meeting_folders] { sync(state, shell); });
  }
  // The update checks wait on the network and sleep between checks: they run on the blocking
  // pool so that they never hold one of the few task threads.
  if (work.startup_update_check) {
    blocking_pool().post([&shell, check = work.startup_update_check] { check(shell); });
  }
  if (work.update_check_loop && !(work.is_packaged_install && work.is_packaged_install())) {
    blocking_pool().post([&shell, loop = work.update_check_loop] { loop(shell); });
  }
  if (work.model_idle_watcher) {
    try {
      std::thread([&state, &shell, watch = work.model_idle_watcher] { watch(state, shell); }).detach();
    } catch (const std::system_error&) {
      return fail("failed to spawn thread");
    }
  }
  return ok();
}

}  // namespace qv
