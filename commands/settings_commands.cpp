/*
 * Serves the commands for settings, model choice, microphones and per-meeting preferences. An
 * update travels as JSON: the settings in force become an object, the given keys are laid over it,
 * and the result is converted back, normalized and saved before it replaces the shared value. That
 * whole sequence runs under one settings lock, while the folder preparation before it and the
 * shell calls after it run without the lock. The registered lambdas read their arguments first and
 * return the first failure as the command's answer.
 */
#include "commands/settings_commands.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/settings_json.hpp"
#include "app/settings_store.hpp"
#include "app/support/os_error.hpp"
#include "app/support/text.hpp"
#include "audio/capture_backend.hpp"
#include "audio/microphone.hpp"
#include "commands/args.hpp"
#include "models/model_catalog.hpp"
#include "storage/meeting_edits.hpp"
#include "storage/record_json.hpp"
#include "transcription/model_selection.hpp"
#include "transcription/model_unloading.hpp"

namespace qv::commands {

namespace {

// A missing key, a null or a value of another type counts as false, so the refusals built on this
// react to a real JSON true alone.
bool is_true(const json::Json& updates, const char* key) {
  auto it = updates.find(key);
  return it != updates.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<json::Json> get_settings(AppState& state) {
  // The guard is a temporary that ends with this statement, so the JSON is built from the copy
  // with the lock already released.
  Settings copy = *state.settings.lock();
  return settings_to_value(copy);
}

Result<json::Json> update_settings(AppState& state, ShellPort& shell, const json::Json& updates) {
  // An update that is not an object skips the preparation below and is refused once the lock is
  // held.
  const bool is_object = updates.is_object();
  bool live_switched_off = false;
  bool taskbar_given = false;
  if (is_object) {
    auto live = updates.find("meeting_live_transcription_enabled");
    // Only an explicit false sets this; a missing key or a null leaves it unset, and then no model
    // is unloaded.
    live_switched_off = live != updates.end() && live->is_boolean() && !live->get<bool>();
    auto folder = updates.find("recording_directory");
    // A null or another type skips the folder work and goes into the merge with the other keys.
    if (folder != updates.end() && folder->is_string()) {
      const std::string& chosen = folder->get_ref<const std::string&>();
      if (text::is_blank(chosen)) return fail("Choose a valid recording folder");
      std::error_code ec;
      // The error_code form reports failure without throwing, and a folder that already exists is
      // no error.
      std::filesystem::create_directories(chosen, ec);
      if (ec) return fail("Could not use that recording folder: " + os_error_text(ec));
      if (auto allowed = shell.allow_asset_directory(chosen, true); !allowed) {
        return fail("Could not allow playback from that folder: " + allowed.error());
      }
    }
    // Only the presence of the key counts here; the value applied later comes from the saved
    // settings, not from the request.
    taskbar_given = updates.contains("hide_dock_icon");
  }

  Settings saved;
  {
    // Held from reading the old settings to assigning the new ones. With two separate locks, two
    // updates could start from the same old value and the later one would undo the earlier.
    auto settings = state.settings.lock();
    if (!is_object) return fail("Settings updates must be an object");
    if (is_true(updates, "meeting_live_transcription_enabled")) {
      return fail("Quorvane transcribes saved audio after recording stops");
    }
    // Only true is refused, so a page may send these keys back as false together with its other
    // settings.
    for (const char* retired : {"speaker_detection_enabled", "meeting_local_notes_enabled", "ai_meeting_titles_enabled"}) {
      if (is_true(updates, retired)) return fail("Automatic speaker labeling and local AI notes are no longer available");
    }
    json::Json merged = settings_to_value(*settings);
    if (!merged.is_object()) return fail("Could not read settings");
    // A shallow merge: {a:1, b:2} updated with {b:3} gives {a:1, b:3}. A nested object replaces
    // the old one whole, and a null is stored as null rather than removing the key.
    for (const auto& [key, value] : updates.items()) merged[key] = value;
    auto next = settings_from_value(merged);
    if (!next) return fail("Invalid settings: " + next.error());
    normalize_settings(*next);
    // Saving comes before the assignment, so a failed write leaves the settings in memory as they
    // were, matching what was stored before.
    if (auto stored = save_settings(*next, settings_path()); !stored) return fail(stored.error());
    *settings = *next;
    saved = *next;
  }

  // The settings lock is released by now. The steps from here on use the copy in `saved`, so slow
  // shell work does not hold up other users of the settings.
  if (live_switched_off) unload_model_if_idle(state, shell, "meeting_live_transcription_disabled");
  if (taskbar_given) {
    if (auto applied = shell.set_main_window_skip_taskbar(saved.hide_dock_icon); !applied) return fail(applied.error());
  }
  // Taken from `saved`, so the page hears the normalized values. The event goes out after each
  // update that gets this far, even when none of the three values changed, and a failure to send
  // it does not fail the command.
  json::Json changed = {{"meeting_live_transcription_enabled", saved.meeting_live_transcription_enabled},
                        {"hide_dock_icon", saved.hide_dock_icon},
                        {"recording_directory", json::optional_text(saved.recording_directory)}};
  (void)shell.emit_all("settings-changed", json::to_compact(changed));
  return settings_to_value(saved);
}

Status set_model(AppState& state, ShellPort& shell, const std::string& model,
                 const std::optional<std::string>& engine_type) {
  // Both comparisons are exact: a known model with no engine named passes, while the same model
  // with "Parakeet" in capitals is refused.
  const bool known = model == kMediumModelId || model == kHighModelId;
  if (!known || (engine_type && *engine_type != "parakeet")) {
    return fail("Parakeet is the transcription engine used by Quorvane");
  }
  return set_model_worker(state, shell, model);
}

json::Json get_audio_inputs() {
  json::Json list = json::Json::array();
  auto backend = capture_backend();
  // A missing backend gives the same empty list as a failed listing, so the page gets an array in
  // either case.
  if (!backend) return list;
  auto inputs = list_audio_inputs(*backend);
  if (!inputs) return list;  // no audio server: no microphones to offer
  for (const auto& input : *inputs) list.push_back({{"name", input.name}, {"is_default", input.is_default}});
  return list;
}

void register_settings_commands(CommandTable& table) {
  table.add({"get_settings", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) { return get_settings(*c.state); }});
  table.add({"update_settings", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto updates = arg_value(call, "updates");
               if (!updates) return fail(updates.error());
               return update_settings(*c.state, *c.shell, *updates);
             }});
  // The sentence about settings reset at start-up, once; null afterwards and when none were.
  table.add({"take_settings_notice", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               // Reading and clearing happen under one lock, so two calls at the same time cannot
               // both get the sentence.
               auto notice = std::exchange(*c.state->settings_notice.lock(), std::nullopt);
               return notice ? json::Json(*notice) : json::Json(nullptr);
             }});
  // The only command of this group registered as a BlockingTask; the others run Inline.
  table.add({"set_model", CommandMode::BlockingTask,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto model = arg_string(call, "model");
               if (!model) return fail(model.error());
               // Two layers: the Result fails on a malformed argument, while the optional inside
               // it is empty when no engine was given.
               auto engine_type = arg_optional_string(call, "engineType");
               if (!engine_type) return fail(engine_type.error());
               if (auto set = set_model(*c.state, *c.shell, *model, *engine_type); !set) return fail(set.error());
               return json::Json(nullptr);
             }});
  table.add({"get_audio_inputs", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext&) -> Result<json::Json> { return get_audio_inputs(); }});
  table.add({"update_meeting_preferences", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               auto template_id = arg_optional_string(call, "templateId");
               if (!template_id) return fail(template_id.error());
               auto model = arg_optional_string(call, "transcriptionModel");
               if (!model) return fail(model.error());
               auto language = arg_optional_string(call, "language");
               if (!language) return fail(language.error());
               // Read so that a malformed flag is refused; summaries are never written on the
               // device, so the stored flag is always false.
               auto auto_summary = arg_bool(call, "autoSummary");
               if (!auto_summary) return fail(auto_summary.error());
               // Reached only when every argument was read without error, so a malformed one
               // leaves the stored meeting unchanged.
               auto meeting = store_meeting_preferences(c.state->meeting_store, *id, *template_id, *model, *language);
               if (!meeting) return fail(meeting.error());
               return meeting_to_json(*meeting);
             }});
  table.add({"get_distribution", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext&) -> Result<json::Json> { return json::Json("direct"); }});
}

}  // namespace qv::commands
