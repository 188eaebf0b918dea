/*
 * Saves the text a user writes for a meeting, either as its summary or as a note under an action
 * id. Both saves take the same path: load the meeting, change one entry of its notes map, encode
 * the whole map as JSON, update the row, write the meeting's files and read the row back for the
 * page. The meeting store stays locked from the load to the end, because the whole map is written
 * back and a save slipping in between would be lost.
 */
#include "commands/note_commands.hpp"

#include <exception>

#include "app/settings_store.hpp"
#include "app/support/text.hpp"
#include "commands/args.hpp"
#include "processing/meeting_files.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"

namespace qv::commands {

namespace {

// The text as stored: white space trimmed at both ends; bytes that are not UTF-8 become U+FFFD
// here, so the summary column and the notes map (whose JSON form replaces them anyway) agree.
std::string stored_note_text(const std::string& text) { return std::string(text::trim(text::utf8_lossy(text))); }

// Builds one JSON object with a member per note; an empty map gives an empty object. An exception
// from the encoder becomes a failed result, so callers stop before they touch the row.
Result<std::string> encode_notes(const std::map<std::string, std::string>& notes) {
  json::Json object = json::Json::object();
  for (const auto& [key, value] : notes) object[key] = value;
  try {
    return json::to_compact(object);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace

// Keeps two copies of the summary in step: the `summary` column and the `summary_prompt` entry of
// the notes. The text is cleaned once and used for both, so "  Done " is stored as "Done" in each.
Result<Meeting> save_meeting_summary(AppState& state, const std::string& meeting_id, const std::string& text) {
  auto store = state.meeting_store.lock();
  Database& db = store->connection;
  auto meeting = get_meeting(db, meeting_id);
  if (!meeting) return fail("Meeting not found");
  const std::string summary = stored_note_text(text);
  meeting->local_notes["summary_prompt"] = summary;
  auto notes = encode_notes(meeting->local_notes);
  if (!notes) return fail(notes.error());
  // One statement sets both columns, so a failure cannot leave the new summary beside the old
  // notes.
  auto update = db.prepare("UPDATE meetings SET summary = ?2, local_notes = ?3 WHERE id = ?1");
  if (!update) return fail(update.error());
  update->bind(1, meeting_id).bind(2, summary).bind(3, *notes);
  if (auto s = update->run(); !s) return fail(s.error());
  // Receives only the store and the id, not the new text, so it has to follow the update.
  write_meeting_files(*store, meeting_id);
  // Returns the row as the database now holds it rather than the copy edited above.
  auto saved = get_meeting(db, meeting_id);
  if (!saved) return fail("Meeting not found");
  return std::move(*saved);
}

// Unlike `save_meeting_summary`, this writes only the notes column, so the `summary` column stays
// as it was whatever action id is given.
Result<Meeting> save_meeting_note(AppState& state, const std::string& meeting_id, const std::string& action_id,
                                  const std::string& text) {
  // The settings lock is a temporary that ends with this statement, so it is never held together
  // with the meeting store lock taken below. An unknown id is refused before the database is read.
  bool known = is_known_note_action(action_id, state.settings.lock()->meeting_custom_prompts);
  if (!known) return fail("Unknown note type");
  auto store = state.meeting_store.lock();
  Database& db = store->connection;
  auto meeting = get_meeting(db, meeting_id);
  if (!meeting) return fail("Meeting not found");
  // Adds the entry or replaces the one already under this id. Text of nothing but white space is
  // stored as an empty string; the key is not removed.
  meeting->local_notes[action_id] = stored_note_text(text);
  auto notes = encode_notes(meeting->local_notes);
  if (!notes) return fail("Failed to serialize notes: " + notes.error());
  auto update = db.prepare("UPDATE meetings SET local_notes = ?2 WHERE id = ?1");
  if (!update) return fail("Failed to save note: " + update.error());
  update->bind(1, meeting_id).bind(2, *notes);
  if (auto s = update->run(); !s) return fail("Failed to save note: " + s.error());
  write_meeting_files(*store, meeting_id);
  auto saved = get_meeting(db, meeting_id);
  if (!saved) return fail("Meeting disappeared while saving the note");
  return std::move(*saved);
}

void register_note_commands(CommandTable& table) {
  table.add({"save_meeting_summary", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               // Arguments are checked in order and the first bad one ends the command, before
               // anything is locked or stored.
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               auto text = arg_string(call, "text");
               if (!text) return fail(text.error());
               auto meeting = save_meeting_summary(*c.state, *id, *text);
               if (!meeting) return fail(meeting.error());
               return meeting_to_json(*meeting);
             }});
  table.add({"save_meeting_note", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               auto action_id = arg_string(call, "actionId");
               if (!action_id) return fail(action_id.error());
               auto text = arg_string(call, "text");
               if (!text) return fail(text.error());
               auto meeting = save_meeting_note(*c.state, *id, *action_id, *text);
               if (!meeting) return fail(meeting.error());
               return meeting_to_json(*meeting);
             }});
}

}  // namespace qv::commands
