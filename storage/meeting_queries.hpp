#pragma once
// The query layer over the meeting library: meetings, transcript segments, processing jobs and
// retained folders. Every function works on the one connection of `meeting_store`; the caller
// holds the meeting_store lock for the whole call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/support/result.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"

namespace qv {

// The twenty meeting columns in record order, for "SELECT <columns> FROM meetings ...".
extern const char* const kMeetingColumns;

// One row of a meeting query (columns in kMeetingColumns order) as a Meeting, or the column's
// type error. The three JSON text columns and auto_summary never fail the row.
Result<Meeting> meeting_from_row(const Statement& row);

// The error text of a column whose value has the wrong type for its reader, naming the column's
// type, index and name.
std::string column_type_error(const Statement& row, int column);

// None also when the statement or the row mapping fails.
std::optional<Meeting> get_meeting(Database& db, const std::string& meeting_id);
// Every meeting, newest started_at first; rows that cannot be mapped are left out.
std::vector<Meeting> load_meetings(Database& db);
// Steps through every meeting row (kMeetingColumns, newest started_at first), as load_meetings
// reads them. A list that cannot be read to its end is logged and is an error, not a shorter list.
Status for_each_meeting_row(Database& db, const std::function<void(const Statement&)>& row);
// The three audio paths of every meeting whose paths are readable (records with only those
// filled): what start-up needs of a library, without reading its transcripts.
std::vector<Meeting> load_meeting_audio_paths(Database& db);
Result<std::vector<TranscriptSegment>> load_transcript_segments(Database& db, const std::string& meeting_id);
// At most 30 jobs, latest updated_at first; empty on any failure.
std::vector<ProcessingJob> list_recent_jobs(Database& db);
Result<bool> meeting_has_active_jobs(Database& db, const std::string& meeting_id);
// The meeting's folder from its track paths, else its retained folder row.
std::optional<std::filesystem::path> retained_meeting_folder(Database& db, const Meeting& meeting);

Result<Meeting> queue_meeting_transcription(Database& db, const std::string& meeting_id);
Result<Meeting> set_meeting_auto_summary(Database& db, const std::string& meeting_id);
// Creates or updates the job "<meeting id>:<kind>". Failures are not returned (they are logged).
void upsert_processing_job(Database& db, const std::string& meeting_id, const std::string& kind,
                           const std::string& status, const std::optional<std::string>& error);
// Sets the meeting's transcript to its segment texts joined by single blanks. Runs inside the
// caller's transaction.
Status rebuild_meeting_transcript(Database& db, const std::string& meeting_id);
// Stores a meeting's new track paths and retained folder in one transaction.
Status save_renamed_meeting_paths(Database& db, const std::string& meeting_id, const std::string& microphone_path,
                                  const std::string& system_audio_path,
                                  const std::optional<std::string>& mixed_audio_path,
                                  const std::filesystem::path& new_folder);

// Row writers used by the recorder, the import and processing. Each returns the database's own
// error text; the caller adds its prefix.
Status insert_recording_meeting(Database& db, const std::string& id, const std::string& title,
                                const std::string& started_at, const std::string& microphone_path,
                                const std::string& system_audio_path);
Status insert_imported_meeting(Database& db, const std::string& id, const std::string& title,
                               const std::string& time, double duration_seconds, const std::string& mixed_audio_path);
Status store_recording_check(Database& db, const std::string& meeting_id, const RecordingCheck& check);

}  // namespace qv
