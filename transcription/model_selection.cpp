/*
 * Decides when an unused model is freed and switches to another one on request. The watcher loop
 * copies the settings it needs, passes over busy moments and leaves the final decision to
 * unload_model_if_idle. The switch holds the meeting, processing and transcriber locks together,
 * in the same order as the unloading code, and takes the settings lock last.
 */
#include "transcription/model_selection.hpp"

#include <limits>
#include <thread>

#include "app/settings_store.hpp"
#include "app/support/clock.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "app/support/text.hpp"
#include "models/model_catalog.hpp"
#include "transcription/model_unloading.hpp"

namespace qv {
namespace {

constexpr std::string_view kNotDownloaded = "The transcription model is not downloaded";

std::string json_text(std::string_view value) { return json::to_compact(json::Json(std::string(value))); }

}  // namespace

bool model_idle_expired(std::uint64_t now_ms, std::uint64_t last_used_ms, std::uint64_t timeout_seconds) {
  if (timeout_seconds == 0) return false;
  // A clock set back behind the last use counts as no idle time; plain subtraction would wrap to a
  // huge value.
  std::uint64_t idle = now_ms > last_used_ms ? now_ms - last_used_ms : 0;
  // A very large timeout saturates instead of wrapping around.
  std::uint64_t limit = timeout_seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                            ? std::numeric_limits<std::uint64_t>::max()
                            : timeout_seconds * 1000;
  // With a timeout of 60 the limit is 60000 ms: 60000 ms of idling keeps the model, 60001 expires
  // it.
  return idle > limit;
}

void run_model_idle_watcher(AppState& app, ShellPort& shell, std::chrono::milliseconds interval) {
  log::info("quorvane", "Model idle watcher thread started");
  for (;;) {
    std::this_thread::sleep_for(interval);
    // The flag is read only after a sleep, so stopping can take up to one interval.
    if (app.idle_watcher_stop->load()) {
      log::info("quorvane", "Model idle watcher thread shutting down");
      return;
    }
    std::uint64_t timeout = 0;
    bool live = false;
    {
      // This scope releases the settings before other locks are taken. set_model_worker locks them
      // while holding meeting_store, so keeping them here could deadlock.
      auto settings = app.settings.lock();
      timeout = settings->model_unload_timeout;
      live = settings->meeting_live_transcription_enabled;
    }
    if (timeout == 0) continue;
    if (live && app.meeting_store.lock()->recording) continue;
    if (app.processing_slot.lock()->has_value()) continue;
    auto now = std::chrono::system_clock::now();
    // A time before the epoch has no meaningful unsigned millisecond value.
    if (now < std::chrono::system_clock::time_point{}) continue;
    if (model_idle_expired(clock::unix_millis(now), app.model_last_used_ms->load(), timeout)) {
      unload_model_if_idle(app, shell, "idle_timeout");
    }
  }
}

Status set_model_worker(AppState& app, ShellPort& shell, std::string_view model_id) {
  // The id becomes part of a path: only the catalogue's own ids are accepted.
  if (!is_catalog_model_id(model_id)) return fail("Unknown transcription model");

  // Both guards live until the return, so neither state can change during the switch.
  auto store = app.meeting_store.lock();
  auto processing = app.processing_slot.lock();
  if (store->recording || processing->has_value()) {
    return fail("Change transcription models after recording and processing finish");
  }
  (void)shell.emit_main("model-loading-started", json_text(model_id));
  auto transcriber = app.transcriber_slot->lock();
  std::filesystem::path folder = model_dir_for(model_id);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
    (void)shell.emit_main("model-loading-failed", json_text(kNotDownloaded));
    return fail(std::string(kNotDownloaded));
  }
  std::string path = folder.string();
  if (!text::is_valid_utf8(path)) path.clear();
  transcriber->configure(std::move(path), EngineKind::Parakeet);
  (void)shell.emit_main("model-loading-completed", json_text(model_id));

  auto settings = app.settings.lock();
  // Memory is updated before the file, so a failed save returns its error while the new choice
  // stays in effect.
  settings->model = std::string(model_id);
  settings->engine_type = "parakeet";
  return save_settings(*settings, settings_path());
}

}  // namespace qv
