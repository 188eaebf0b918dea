/*
 * Reads and writes the meetings, their transcript segments and their processing jobs. Reads step
 * through a statement and turn each row into a record by column position, so a SELECT list and its
 * reader must change together. Most list readers skip a row of the wrong type and keep the rest,
 * while writes return their error. Functions that change a meeting and return it read it back
 * through get_meeting, which is also how an unknown id is noticed. Few functions here open a
 * transaction, so grouping several calls is up to the caller.
 */
#include "storage/meeting_queries.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/support/clock.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "storage/meeting_paths.hpp"
#include "storage/record_json.hpp"

namespace qv {

// The order is a contract: meeting_from_row and the column table of the JSON list both read by
// position, counted from 0.
const char* const kMeetingColumns =
    "id, title, status, started_at, ended_at, duration_seconds, microphone_path, system_audio_path, "
    "mixed_audio_path, transcript, summary, action_items, local_notes, processing_error, created_at, "
    "template_id, transcription_model, language, auto_summary, highlights";

namespace {

constexpr const char* kTarget = "quorvane::meeting";

const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    // SQLite has five storage types, so only a blob is left here.
    default: return "Blob";
  }
}

// Copies the column's text straight into `out` (one copy; a library holds thousands of rows).
Status read_text(const Statement& row, int column, std::string& out) {
  // The type has to be tested first, because sqlite3_column_text would turn a number into text and
  // hide the mismatch.
  if (sqlite3_column_type(row.raw(), column) != SQLITE_TEXT) return fail(column_type_error(row, column));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), column));
  if (text) {
    // Taking the length from SQLite keeps text that contains a zero byte whole.
    out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), column)));
  } else {
    out.clear();
  }
  return ok();
}

// NULL is a valid value here and clears the target. After a failure the target holds an empty
// string, not nothing, so the caller must discard the record.
Status read_optional_text(const Statement& row, int column, std::optional<std::string>& out) {
  if (row.is_null(column)) {
    out.reset();
    return ok();
  }
  return read_text(row, column, out.emplace());
}

// The positions follow the SELECT in list_recent_jobs. Only the error column may be NULL; a wrong
// type elsewhere fails the whole row.
Result<ProcessingJob> job_from_row(const Statement& row) {
  ProcessingJob job;
  for (auto [column, target] : {std::pair{0, &job.id}, {1, &job.meeting_id}, {2, &job.kind}, {3, &job.status}}) {
    if (auto s = read_text(row, column, *target); !s) return fail(s.error());
  }
  if (auto s = read_optional_text(row, 4, job.error); !s) return fail(s.error());
  if (auto s = read_text(row, 5, job.created_at); !s) return fail(s.error());
  if (auto s = read_text(row, 6, job.updated_at); !s) return fail(s.error());
  return job;
}

}  // namespace

// A NULL title, for example, reads "Invalid column type Null at index: 1, name: title". Call it
// before the column is converted, as SQLite no longer defines the type afterwards.
std::string column_type_error(const Statement& row, int column) {
  const char* name = sqlite3_column_name(row.raw(), column);
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(row.raw(), column)),
                     column, name ? name : "");
}

// Expects a row selected with kMeetingColumns. Plain and optional texts and the duration are
// strict and fail the record; the JSON columns and the flag are lenient. row_is_readable in the
// JSON list applies the same split, and the two must agree or the lists would show different
// meetings.
Result<Meeting> meeting_from_row(const Statement& row) {
  Meeting m;
  const std::pair<int, std::string*> texts[] = {{0, &m.id},          {1, &m.title},          {2, &m.status},
                                                {3, &m.started_at},  {6, &m.microphone_path}, {7, &m.system_audio_path},
                                                {9, &m.transcript},  {10, &m.summary},       {14, &m.created_at}};
  for (auto [column, target] : texts) {
    if (auto s = read_text(row, column, *target); !s) return fail(s.error());
  }
  const std::pair<int, std::optional<std::string>*> optionals[] = {
      {4, &m.ended_at},    {8, &m.mixed_audio_path},     {13, &m.processing_error},
      {15, &m.template_id}, {16, &m.transcription_model}, {17, &m.language}};
  for (auto [column, target] : optionals) {
    if (auto s = read_optional_text(row, column, *target); !s) return fail(s.error());
  }
  auto duration = row.real(5);
  if (!duration) return fail(column_type_error(row, 5));
  m.duration_seconds = *duration;
  // Lenient, so that a damaged list costs its own content and not the whole meeting.
  m.action_items = json::lenient_string_list(row.strict_text(11));
  m.local_notes = json::lenient_string_map(row.strict_text(12));
  m.highlights = json::lenient_number_list(row.strict_text(19));
  // NULL or a value that cannot be read as an integer means off.
  const auto auto_summary = row.integer(18);
  m.auto_summary = auto_summary && *auto_summary != 0;
  return m;
}

// A failed query, a missing row and an unreadable row all give nothing, so callers that answer
// "Meeting not found" cover the three cases with one text.
std::optional<Meeting> get_meeting(Database& db, const std::string& meeting_id) {
  auto stmt = db.prepare(fmt::format("SELECT {} FROM meetings WHERE id = ?1", kMeetingColumns));
  if (!stmt) return std::nullopt;
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto meeting = meeting_from_row(*stmt);
  if (!meeting) return std::nullopt;
  return std::move(*meeting);
}

// Unreadable rows are left out, and a read that fails midway still returns the meetings gathered
// before it; the error itself is only logged by for_each_meeting_row.
std::vector<Meeting> load_meetings(Database& db) {
  std::vector<Meeting> meetings;
  // Room for every row at once. Grown step by step, the list moved its records into a larger
  // block at each step, and freeing the outgrown blocks made the C library hand the freed heap
  // back to the system, so that every list met all of its records' pages for the first time
  // again. A count that cannot be read only costs that.
  if (auto count = db.prepare("SELECT count(*) FROM meetings")) {
    if (auto row = count->step(); row && *row) {
      // A missing or negative count becomes 0, which reserves nothing, instead of a huge unsigned
      // size.
      meetings.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, count->integer(0).value_or(0))));
    }
  }
  (void)for_each_meeting_row(db, [&](const Statement& row) {
    if (auto meeting = meeting_from_row(row)) meetings.push_back(std::move(*meeting));
  });
  return meetings;
}

// The callback receives the live statement, not a copy: values must be taken out before it
// returns, since the next step replaces the row. The callback cannot stop the walk.
Status for_each_meeting_row(Database& db, const std::function<void(const Statement&)>& row) {
  auto stmt = db.prepare(fmt::format("SELECT {} FROM meetings ORDER BY started_at DESC", kMeetingColumns));
  if (!stmt) {
    // Logged as well as returned, because load_meetings ignores the status.
    log::error(kTarget, "Failed to prepare meeting list: {}", stmt.error());
    return fail(stmt.error());
  }
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) {
      log::error(kTarget, "Failed to load meetings: {}", stepped.error());
      return fail(stepped.error());
    }
    if (!*stepped) return ok();
    row(*stmt);
  }
}

// Fills only the three path fields. The id and the rest keep their defaults, so these records
// serve for looking up files and must not be shown or saved as meetings.
std::vector<Meeting> load_meeting_audio_paths(Database& db) {
  std::vector<Meeting> meetings;
  auto stmt = db.prepare("SELECT microphone_path, system_audio_path, mixed_audio_path FROM meetings");
  if (!stmt) return meetings;
  for (;;) {
    auto row = stmt->step();
    // An error ends the list like the last row does, so the result can be incomplete.
    if (!row || !*row) break;
    Meeting m;
    if (!read_text(*stmt, 0, m.microphone_path) || !read_text(*stmt, 1, m.system_audio_path) ||
        !read_optional_text(*stmt, 2, m.mixed_audio_path)) {
      continue;
    }
    meetings.push_back(std::move(m));
  }
  return meetings;
}

Result<std::vector<TranscriptSegment>> load_transcript_segments(Database& db, const std::string& meeting_id) {
  auto stmt = db.prepare(
      "SELECT start_seconds, end_seconds, text, speaker FROM transcript_segments WHERE meeting_id = ?1 "
      "ORDER BY start_seconds");
  if (!stmt) return fail("Failed to load transcript segments: " + stmt.error());
  stmt->bind(1, meeting_id);
  std::vector<TranscriptSegment> segments;
  // Tells a query that fails at once, which is an error, from one that fails after some rows,
  // which returns the segments read so far.
  bool first = true;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      if (first) return fail("Failed to load transcript segments: " + row.error());
      break;
    }
    first = false;
    if (!*row) break;
    TranscriptSegment s;
    auto start = stmt->real(0), end = stmt->real(1);
    auto text = stmt->strict_text(2);
    if (!start || !end || !text) continue;
    // NULL is a segment without a speaker and is kept; a value that is neither NULL nor text drops
    // the segment.
    if (!stmt->is_null(3) && !stmt->strict_text(3)) continue;
    s.start_seconds = *start;
    s.end_seconds = *end;
    s.text = std::move(*text);
    s.speaker = stmt->strict_text(3);
    segments.push_back(std::move(s));
  }
  return segments;
}

// Returns the 30 most recently updated jobs across all meetings; a failed query looks the same as
// no jobs.
std::vector<ProcessingJob> list_recent_jobs(Database& db) {
  std::vector<ProcessingJob> jobs;
  auto stmt = db.prepare(
      "SELECT id,meeting_id,kind,status,error,created_at,updated_at FROM processing_jobs ORDER BY updated_at DESC "
      "LIMIT 30");
  if (!stmt) return jobs;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto job = job_from_row(*stmt)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

// EXISTS yields one row holding 0 or 1 whatever the number of jobs. An error is returned and not
// read as "no jobs", so the caller can tell the two apart.
Result<bool> meeting_has_active_jobs(Database& db, const std::string& meeting_id) {
  auto stmt = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM processing_jobs WHERE meeting_id = ?1 AND status IN ('running', 'queued'))");
  if (!stmt) return fail("Could not check background jobs: " + stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return fail("Could not check background jobs: " + row.error());
  if (!*row) return false;
  const auto value = stmt->integer(0);
  return value && *value != 0;
}

// The track paths come first; the table is asked only when none of them yields a folder, as when
// they are all empty.
std::optional<std::filesystem::path> retained_meeting_folder(Database& db, const Meeting& meeting) {
  if (auto folder = meeting_folder_from_paths(meeting)) return folder;
  auto stmt = db.prepare("SELECT path FROM retained_meeting_folders WHERE meeting_id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, meeting.id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto path = stmt->strict_text(0);
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

// Sets the status and clears the old error in one statement, then marks the transcription job as
// running. A job that cannot be recorded is only logged and does not fail the call.
Result<Meeting> queue_meeting_transcription(Database& db, const std::string& meeting_id) {
  auto stmt = db.prepare("UPDATE meetings SET status = 'processing', processing_error = NULL WHERE id = ?1");
  if (!stmt) return fail("Failed to queue transcription: " + stmt.error());
  stmt->bind(1, meeting_id);
  if (auto s = stmt->run(); !s) return fail("Failed to queue transcription: " + s.error());
  upsert_processing_job(db, meeting_id, "transcription", "running", std::nullopt);
  auto meeting = get_meeting(db, meeting_id);
  if (!meeting) return fail("Meeting not found");
  return std::move(*meeting);
}

// Only ever switches the flag on; store_meeting_preferences writes it back to 0.
Result<Meeting> set_meeting_auto_summary(Database& db, const std::string& meeting_id) {
  auto stmt = db.prepare("UPDATE meetings SET auto_summary=?2 WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, meeting_id).bind(2, 1);
  if (auto s = stmt->run(); !s) return fail(s.error());
  auto meeting = get_meeting(db, meeting_id);
  if (!meeting) return fail("Meeting not found");
  return std::move(*meeting);
}

// The id is built from meeting and kind, such as "m1:transcription", so each pair has one row. A
// second call updates that row: created_at stays, updated_at moves on, and an absent error clears
// the earlier one.
void upsert_processing_job(Database& db, const std::string& meeting_id, const std::string& kind,
                           const std::string& status, const std::optional<std::string>& error) {
  auto stmt = db.prepare(
      "INSERT INTO processing_jobs(id,meeting_id,kind,status,error,created_at,updated_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?6) ON CONFLICT(id) DO UPDATE SET "
      "status=excluded.status,error=excluded.error,updated_at=excluded.updated_at");
  // Gathers a failure to prepare and a failure to run into one status, so that both end in the
  // single warning below.
  Status done = stmt ? Status{} : fail(stmt.error());
  if (stmt) {
    stmt->bind(1, meeting_id + ":" + kind).bind(2, meeting_id).bind(3, kind).bind(4, status).bind(5, error)
        .bind(6, clock::now_rfc3339());
    done = stmt->run();
  }
  if (!done)
    log::warn(kTarget, "Failed to record {} job {} for meeting {}: {}", kind, status, meeting_id, done.error());
}

// Joins the texts in order of start time with one space: "Hello." and "Yes." give "Hello. Yes.",
// and no segments give an empty transcript. Opens no transaction, so a caller that has just edited
// segments should hold one around both steps.
Status rebuild_meeting_transcript(Database& db, const std::string& meeting_id) {
  auto stmt = db.prepare("SELECT text FROM transcript_segments WHERE meeting_id = ?1 ORDER BY start_seconds");
  if (!stmt) return fail("Failed to rebuild transcript: " + stmt.error());
  stmt->bind(1, meeting_id);
  std::string transcript;
  // A flag and not a test for empty text, so an empty first segment still gets its separator.
  bool first = true;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail("Failed to rebuild transcript: " + row.error());
    if (!*row) break;
    auto text = stmt->strict_text(0);
    // Fails where load_transcript_segments would skip, because the result overwrites the stored
    // transcript and a skipped segment would vanish from it.
    if (!text) return fail("Failed to rebuild transcript: " + column_type_error(*stmt, 0));
    if (!first) transcript += ' ';
    transcript += *text;
    first = false;
  }
  auto update = db.prepare("UPDATE meetings SET transcript = ?2 WHERE id = ?1");
  if (!update) return fail("Failed to rebuild transcript: " + update.error());
  update->bind(1, meeting_id).bind(2, transcript);
  if (auto s = update->run(); !s) return fail("Failed to rebuild transcript: " + s.error());
  return ok();
}

// The track paths and the retained folder must name the same place, so both updates are committed
// together; a failure in either returns before the commit.
Status save_renamed_meeting_paths(Database& db, const std::string& meeting_id, const std::string& microphone_path,
                                  const std::string& system_audio_path,
                                  const std::optional<std::string>& mixed_audio_path,
                                  const std::filesystem::path& new_folder) {
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  auto paths = db.prepare(
      "UPDATE meetings SET microphone_path = ?2, system_audio_path = ?3, mixed_audio_path = ?4 WHERE id = ?1");
  if (!paths) return fail(paths.error());
  paths->bind(1, meeting_id).bind(2, microphone_path).bind(3, system_audio_path).bind(4, mixed_audio_path);
  if (auto s = paths->run(); !s) return s;
  // A meeting without a retained folder matches no row here, which counts as success.
  auto retained = db.prepare("UPDATE retained_meeting_folders SET path = ?2 WHERE meeting_id = ?1");
  if (!retained) return fail(retained.error());
  retained->bind(1, meeting_id).bind(2, stored_path_text(new_folder));
  if (auto s = retained->run(); !s) return s;
  return tx->commit();
}

// ?3 fills both started_at and created_at. The columns not named, such as the transcript and the
// end time, get the table's defaults.
Status insert_recording_meeting(Database& db, const std::string& id, const std::string& title,
                                const std::string& started_at, const std::string& microphone_path,
                                const std::string& system_audio_path) {
  auto stmt = db.prepare(
      "INSERT INTO meetings (id, title, status, started_at, microphone_path, system_audio_path, created_at) "
      "VALUES (?1, ?2, 'recording', ?3, ?4, ?5, ?3)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id).bind(2, title).bind(3, started_at).bind(4, microphone_path).bind(5, system_audio_path);
  return stmt->run();
}

// One time serves as start, end and creation. The two empty track paths are intended:
// meeting_folder_from_paths passes over them and takes the folder from the mixed track.
Status insert_imported_meeting(Database& db, const std::string& id, const std::string& title,
                               const std::string& time, double duration_seconds, const std::string& mixed_audio_path) {
  auto stmt = db.prepare(
      "INSERT INTO meetings (id, title, status, started_at, ended_at, duration_seconds, microphone_path, "
      "system_audio_path, mixed_audio_path, created_at) VALUES (?1, ?2, 'recorded', ?3, ?3, ?4, '', '', ?5, ?3)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id).bind(2, title).bind(3, time).bind(4, duration_seconds).bind(5, mixed_audio_path);
  return stmt->run();
}

// A row that clashes on a unique key is replaced instead of causing an error, so a check can be
// stored again.
Status store_recording_check(Database& db, const std::string& meeting_id, const RecordingCheck& check) {
  auto stmt = db.prepare("INSERT OR REPLACE INTO recording_checks (meeting_id, receipt) VALUES (?1, ?2)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, meeting_id).bind(2, serialize_recording_check(check));
  return stmt->run();
}

}  // namespace qv
