/*
 * Frees the model with three locks held until return, so no recording or processing can begin
 * midway.
 */
#include "transcription/model_unloading.hpp"

#include "app/support/json.hpp"

namespace qv {

void unload_model_if_idle(AppState& app, ShellPort& shell, std::string_view reason) {
  auto store = app.meeting_store.try_lock();
  // A lock held elsewhere counts as busy; the watcher simply tries again at a later wake.
  if (!store || (*store)->recording) return;
  auto processing = app.processing_slot.try_lock();
  if (!processing || (*processing)->has_value()) return;
  auto transcriber = app.transcriber_slot->try_lock();
  if (!transcriber || !(*transcriber)->is_loaded()) return;
  (*transcriber)->unload();
  json::Json payload = {{"state", "unloaded"}, {"reason", std::string(reason)}};
  (void)shell.emit_all("model-state-changed", json::to_compact(payload));
}

}  // namespace qv
