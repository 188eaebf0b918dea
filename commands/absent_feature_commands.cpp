/*
 * Fills the command table with entries that answer without doing the work their names ask for.
 * Three small builders make the plain entries from a name, a mode and either a refusal text or a
 * function returning a status record; the two commands with several arguments are written out at
 * the end. Argument checks run before the refusal, so a malformed call is answered with the
 * argument's own error. The note command also reads the custom prompts in the settings before it
 * calls its worker.
 */
#include "commands/absent_feature_commands.hpp"

#include <string>

#include "app/settings_store.hpp"
#include "commands/args.hpp"
#include "processing/local_notes.hpp"

namespace qv::commands {

namespace {

constexpr const char* kRetiredFeatures = "Automatic speaker labeling and local AI notes are no longer available";
constexpr const char* kOutlookAbsent = "Outlook Calendar was not compiled into this build";

// A command without arguments (or with arguments it only reads) that always refuses.
CommandEntry refusing(const char* name, CommandMode mode, const char* refusal) {
  // The lambda keeps the pointer, not the text, so the refusal must outlive the table; the callers
  // pass literals and constants, which live as long as the program.
  return {name, mode, [refusal](const InvokeCall&, const CommandContext&) -> Result<json::Json> {
            return fail(std::string(refusal));
          }};
}

// Reads the optional `hours` (a malformed value is refused) and then refuses.
CommandEntry refusing_after_hours(const char* name, CommandMode mode, const char* refusal) {
  return {name, mode, [refusal](const InvokeCall& call, const CommandContext&) -> Result<json::Json> {
            auto hours = arg_optional_u32(call, "hours");
            // Tests whether the read succeeded, not whether hours were given: an absent or null
            // value is a success holding none and goes on to the fixed refusal, while -1 is
            // answered with the argument error.
            if (!hours) return fail(hours.error());
            return fail(std::string(refusal));
          }};
}

// Stores the function rather than its result, so the record is built anew for each request.
CommandEntry answering(const char* name, CommandMode mode, json::Json (*status)()) {
  return {name, mode,
          [status](const InvokeCall&, const CommandContext&) -> Result<json::Json> { return status(); }};
}

}  // namespace

json::Json calendar_integration_status() {
  return {{"compiled", false}, {"supported", false}, {"enabled", false}, {"stage", "unavailable"},
          {"platform", "windows"}};
}

// The three records share compiled, supported, enabled and stage; connected and accountType appear
// only here, and platform is left out.
json::Json outlook_calendar_status() {
  return {{"compiled", false},        {"supported", false},       {"enabled", false},
          {"connected", false},       {"stage", "unavailable"},   {"accountType", "personal_microsoft"}};
}

json::Json meeting_detection_status() {
  return {{"compiled", false},      {"supported", false},    {"enabled", false},
          {"stage", "unavailable"}, {"platform", "windows"}, {"audioAttributionAvailable", false}};
}

void register_absent_feature_commands(CommandTable& table) {
  table.add(answering("get_calendar_integration_status", CommandMode::Inline, &calendar_integration_status));
  table.add(refusing("get_calendar_integration_diagnostics", CommandMode::Inline,
                     "Calendar integration was not compiled into this build"));
  table.add(refusing("request_calendar_access", CommandMode::Task, "Calendar access is not available in this build"));
  table.add(refusing_after_hours("list_upcoming_calendar_events", CommandMode::BlockingTask,
                                 "Calendar events are not available in this build"));
  table.add(answering("get_outlook_calendar_status", CommandMode::Task, &outlook_calendar_status));
  table.add(refusing("start_outlook_calendar_sign_in", CommandMode::Task, kOutlookAbsent));
  table.add(refusing("complete_outlook_calendar_sign_in", CommandMode::Task, kOutlookAbsent));
  table.add(refusing("disconnect_outlook_calendar", CommandMode::Task, kOutlookAbsent));
  table.add(refusing_after_hours("list_upcoming_outlook_events", CommandMode::Task, kOutlookAbsent));
  table.add(answering("get_meeting_detection_status", CommandMode::Inline, &meeting_detection_status));
  table.add(refusing("get_meeting_detection_diagnostics", CommandMode::Inline,
                     "Meeting detection was not compiled into this build"));
  table.add(refusing("get_speaker_detection_status", CommandMode::Inline, kRetiredFeatures));
  // Both arguments are required and checked in order. A call without redo gets the missing-key
  // error, not the refusal that a well-formed call gets.
  table.add({"start_speaker_labeling", CommandMode::Task,
             [](const InvokeCall& call, const CommandContext&) -> Result<json::Json> {
               auto meeting_id = arg_string(call, "meetingId");
               if (!meeting_id) return fail(meeting_id.error());
               auto redo = arg_bool(call, "redo");
               if (!redo) return fail(redo.error());
               return fail(std::string(kRetiredFeatures));
             }});
  table.add({"generate_meeting_note", CommandMode::BlockingTask,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto meeting_id = arg_string(call, "meetingId");
               if (!meeting_id) return fail(meeting_id.error());
               auto action_id = arg_string(call, "actionId");
               if (!action_id) return fail(action_id.error());
               auto prompt = arg_string(call, "prompt");
               if (!prompt) return fail(prompt.error());
               // The settings are reached through a temporary that ends with this statement, so it
               // is gone before generate_note_worker is called with the same state.
               bool known = is_known_note_action(*action_id, c.state->settings.lock()->meeting_custom_prompts);
               if (!known) return fail("Unknown note type");
               // An error from the worker becomes the refusal; a success is answered with null.
               auto refused = generate_note_worker(*c.state);
               if (!refused) return fail(refused.error());
               return json::Json(nullptr);
             }});
}

}  // namespace qv::commands
