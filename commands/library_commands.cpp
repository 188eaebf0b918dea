// Library commands: reading the meeting list and transcripts, renaming, and the transcript
// edits. Every edit rewrites the meeting's text files while the meeting store is still held.
#include "commands/library_commands.hpp"

#include "audio/meeting_folders.hpp"
#include "commands/args.hpp"
#include "processing/meeting_files.hpp"
#include "storage/library_reads.hpp"
#include "storage/meeting_edits.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"

namespace qv::commands {

// Starts from an explicit array, so a meeting without segments gives [] and not null.
json::Json segments_to_json(const std::vector<TranscriptSegment>& segments) {
  json::Json list = json::Json::array();
  for (const auto& segment : segments) list.push_back(serialize_transcript_segment(segment));
  return list;
}

namespace {

// The list is written in batches of about this size; the page parses each as it arrives.
constexpr std::size_t kListBatchBytes = 256 * 1024;

// Shared ending of the segment commands: passes the error text on unchanged, or turns the segments
// into the JSON array, so that reading and editing commands answer in the same shape.
Result<json::Json> segments_answer(const Result<std::vector<TranscriptSegment>>& segments) {
  if (!segments) return fail(segments.error());
  return segments_to_json(*segments);
}

}  // namespace

// Stores the resolved title, then brings the meeting's folder and files into line and returns the
// row as it now stands. The store stays locked throughout, so no other holder of the lock sees the
// new title with the old files.
Result<Meeting> rename_meeting(AppState& state, const std::string& id, const std::string& title) {
  auto store = state.meeting_store.lock();
  const std::string resolved = resolve_meeting_title(title);
  auto update = store->connection.prepare("UPDATE meetings SET title = ?2 WHERE id = ?1");
  if (!update) return fail("Failed to rename meeting: " + update.error());
  update->bind(1, id).bind(2, resolved);
  if (auto s = update->run(); !s) return fail("Failed to rename meeting: " + s.error());
  // Both calls get only the store and the id, not the title, so the UPDATE has to come first for
  // them to find the new one.
  rename_meeting_folder(*store, id);
  write_meeting_files(*store, id);
  // An UPDATE that matches no row still succeeds in SQL, so an unknown id is only noticed here,
  // when the meeting is read back.
  auto meeting = get_meeting(store->connection, id);
  if (!meeting) return fail("Meeting not found");
  return std::move(*meeting);
}

// Replaces from left to right without overlaps, comparing exact bytes, so case matters. With
// "aaa", "aa" and "b", the match at 0 moves the search to 2, where only "a" is left, and the
// result is "ba".
std::string replace_occurrences(const std::string& text, const std::string& search, const std::string& replacement) {
  // An empty search text would be found at every position without moving forward, and the loop
  // would never end.
  if (search.empty()) return text;
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(search, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += replacement;
    // Continues after the match in the source text, never in the output, so a replacement that
    // contains the search text ("a" by "aa") is not replaced again.
    from = at + search.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Changes all matching segments and the rebuilt transcript in one transaction, and writes the text
// files only after the commit. An empty search text or one without matches is an error, not an
// unchanged list. The lock is held until the segments have been reloaded, so the answer shows this
// edit's result.
Result<std::vector<TranscriptSegment>> replace_all_transcript_text(AppState& state, const std::string& meeting_id,
                                                                   const std::string& search,
                                                                   const std::string& replacement) {
  auto store = state.meeting_store.lock();
  if (search.empty()) return fail("Enter text to find");
  Database& db = store->connection;
  auto tx = db.begin();
  if (!tx) return fail("Failed to update transcript: " + tx.error());

  struct Match {
    std::int64_t id;
    std::string text;
  };
  // Matches are collected in full before the first update, and the inner block ends the SELECT
  // statement. Updating the table while still stepping through it could change which rows the
  // query returns.
  std::vector<Match> matches;
  {
    auto select = db.prepare("SELECT id, text FROM transcript_segments WHERE meeting_id = ?1 AND instr(text, ?2) > 0");
    if (!select) return fail("Failed to search transcript: " + select.error());
    select->bind(1, meeting_id).bind(2, search);
    for (;;) {
      auto row = select->step();
      if (!row) return fail("Failed to search transcript: " + row.error());
      if (!*row) break;
      matches.push_back({select->integer(0).value_or(0), select->text(1).value_or("")});
    }
  }
  if (matches.empty()) return fail("No matches found");

  auto update = db.prepare("UPDATE transcript_segments SET text = ?2 WHERE id = ?1");
  if (!update) return fail("Failed to replace transcript text: " + update.error());
  for (const auto& match : matches) {
    // A statement that has run must be reset before new values can be bound to it; this lets one
    // prepared UPDATE serve each match.
    update->reset();
    update->bind(1, match.id).bind(2, replace_occurrences(match.text, search, replacement));
    if (auto s = update->run(); !s) return fail("Failed to replace transcript text: " + s.error());
  }
  // Runs inside the transaction, so the segments and the transcript built from them are committed
  // together or not at all.
  if (auto s = rebuild_meeting_transcript(db, meeting_id); !s) return fail(s.error());
  if (auto s = tx->commit(); !s) return fail("Failed to save transcript: " + s.error());
  // Comes after the commit so that the files never hold text the database failed to save.
  write_meeting_files(*store, meeting_id);
  return load_transcript_segments(db, meeting_id);
}

// Handlers that take arguments read them one by one and answer with the first error, before the
// store is touched. The key names are part of the contract with the page: some commands expect
// "id", others "meetingId".
void register_library_commands(CommandTable& table) {
  // The whole library: its JSON text is written straight from the rows, and a large library
  // reaches the page in batches while the rest is written.
  table.add({.name = "list_meetings",
             .mode = CommandMode::BlockingTask,
             .body = nullptr,
             .array_body = [](const InvokeCall&, const CommandContext& c, const BatchSink& batch) -> Status {
               return list_meetings_batches_worker(c.state->meeting_store, kListBatchBytes, batch);
             }});
  table.add({"get_meeting_transcript_segments", CommandMode::BlockingTask,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               return segments_answer(transcript_segments_worker(c.state->meeting_store, *id));
             }});
  table.add({"rename_meeting", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               auto title = arg_string(call, "title");
               if (!title) return fail(title.error());
               auto meeting = rename_meeting(*c.state, *id, *title);
               if (!meeting) return fail(meeting.error());
               return meeting_to_json(*meeting);
             }});
  table.add({"rename_speaker", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto meeting_id = arg_string(call, "meetingId");
               if (!meeting_id) return fail(meeting_id.error());
               auto current = arg_string(call, "currentName");
               if (!current) return fail(current.error());
               auto next = arg_string(call, "newName");
               if (!next) return fail(next.error());
               auto merge = arg_bool(call, "merge");
               if (!merge) return fail(merge.error());
               // The file writer is handed over as a callback, since the store is locked inside
               // the called function and not here.
               return segments_answer(rename_speaker_in_store(c.state->meeting_store, *meeting_id, *current, *next,
                                                              *merge, &write_meeting_files));
             }});
  table.add({"update_transcript_segment", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto meeting_id = arg_string(call, "meetingId");
               if (!meeting_id) return fail(meeting_id.error());
               auto start = arg_f64(call, "startSeconds");
               if (!start) return fail(start.error());
               auto original = arg_string(call, "originalText");
               if (!original) return fail(original.error());
               auto text = arg_string(call, "newText");
               if (!text) return fail(text.error());
               // Two layers: the outer result fails on an argument that cannot be read, while the
               // inner optional is passed on as it is, so a missing speaker is left to the edit to
               // handle.
               auto speaker = arg_optional_string(call, "speaker");
               if (!speaker) return fail(speaker.error());
               return segments_answer(store_transcript_segment_edit(c.state->meeting_store, *meeting_id, *start,
                                                                    *original, *text, *speaker, &write_meeting_files));
             }});
  table.add({"replace_all_transcript_text", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto meeting_id = arg_string(call, "meetingId");
               if (!meeting_id) return fail(meeting_id.error());
               auto search = arg_string(call, "search");
               if (!search) return fail(search.error());
               auto replacement = arg_string(call, "replacement");
               if (!replacement) return fail(replacement.error());
               return segments_answer(replace_all_transcript_text(*c.state, *meeting_id, *search, *replacement));
             }});
  table.add({"delete_meeting", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               if (auto deleted = delete_meeting(*c.state, *id); !deleted) return fail(deleted.error());
               return json::Json(nullptr);
             }});
  table.add({"get_meetings_storage_usage", CommandMode::BlockingTask,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               auto usage = storage_usage_worker(c.state->meeting_store);
               if (!usage) return fail(usage.error());
               return json::Json{{"total_bytes", usage->total_bytes}, {"meeting_count", usage->meeting_count}};
             }});
}

}  // namespace qv::commands
