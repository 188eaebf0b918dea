/*
 * Plain records that hold the user settings in memory. The initialisers below are not the full
 * defaults: texts and lists start empty, and default_settings in settings_json.cpp fills them.
 */
#pragma once
// The user settings: 24 keys, declared order = key order of every written form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct CustomPrompt {
  // Also serves as an action id: is_known_note_action accepts it beside the built-in ones.
  std::string id;
  std::string name;
  std::string prompt;
};

struct Settings {
  std::string model;
  std::string engine_type;
  std::uint64_t model_unload_timeout = 600;
  bool hide_dock_icon = false;
  bool meeting_live_transcription_enabled = false;
  std::optional<std::string> recording_directory;
  bool speaker_detection_enabled = false;
  bool meeting_local_notes_enabled = false;
  bool ai_meeting_titles_enabled = false;
  std::vector<std::string> meeting_quick_actions;
  std::string meeting_summary_prompt;
  std::string meeting_action_items_prompt;
  std::vector<CustomPrompt> meeting_custom_prompts;
  // The one flag that starts on; reading also takes true when the key is absent.
  bool notifications_enabled = true;
  bool silent_mode_enabled = false;
  std::string record_shortcut;
  std::string highlight_shortcut;
  std::string theme;
  std::uint32_t audio_retention_count = 0;
  bool delete_audio_after_transcript = false;
  bool experimental_meeting_detection_enabled = false;
  std::vector<std::string> meeting_detection_providers;
  bool experimental_calendar_integration_enabled = false;
  bool experimental_outlook_calendar_enabled = false;
};

}  // namespace qv
