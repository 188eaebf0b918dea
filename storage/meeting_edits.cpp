/*
 * Applies a user's changes to a stored meeting and answers with rows read back from the database,
 * so the caller shows what was really stored. Both segment edits check their trimmed input before
 * taking the lock, do their writes in one transaction, and call the file writer only after the
 * commit, with the lock still held. An early return before the commit leaves nothing committed.
 * The preferences edit is a single statement without a transaction or file writer.
 */
#include "storage/meeting_edits.hpp"

#include "app/support/text.hpp"
#include "storage/meeting_queries.hpp"

namespace qv {

namespace {

// Both limits count characters, not bytes, and the error texts below repeat the numbers, so a
// change here has to be made there too.
constexpr size_t kMaxSpeakerNameChars = 80;
constexpr size_t kMaxSegmentSpeakerChars = 100;

// Below U+0020 or from U+007F to U+009F: the characters that break a line-based file.
bool has_line_breaking_chars(std::string_view s) {
  // next_char moves pos past the character it decodes, which is what ends the loop. The test needs
  // decoded characters: "À" is stored as the bytes C3 80, and a test byte by byte would take the
  // 80 for a control character.
  size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = text::next_char(s, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// The SQL must use ?3 exactly when c is given. A ?3 left unbound is NULL in SQLite, comparisons
// with it match no row, and the count would silently be 0.
Result<std::int64_t> count_query(Database& db, const char* sql, const std::string& a, const std::string& b,
                                 const std::optional<std::string>& c) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, a).bind(2, b);
  if (c) stmt->bind(3, *c);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::int64_t{0};
  return stmt->integer(0).value_or(0);
}

// Calling an empty std::function throws, so this test lets a caller pass no writer.
void write_files_if_set(const MeetingFilesWriter& write_files, MeetingStore& store, const std::string& meeting_id) {
  if (write_files) write_files(store, meeting_id);
}

}  // namespace

// The second comparison leaves out the speaker being renamed. Changing "anna" to "Anna" therefore
// counts 0 and passes, while renaming "Bob" to "Anna" counts the rows of an existing "anna".
Result<std::int64_t> speaker_name_taken(Database& db, const std::string& meeting_id, const std::string& new_name,
                                        const std::string& current_name) {
  return count_query(db,
                     "SELECT COUNT(*) FROM transcript_segments WHERE meeting_id = ?1 AND speaker = ?2 COLLATE NOCASE "
                     "AND speaker <> ?3 COLLATE NOCASE",
                     meeting_id, new_name, current_name);
}

// A speaker exists only as the name on its segments, so a rename is an update of those rows, and a
// merge is the same update onto a name already in use. Without merge, a name in use is refused.
Result<std::vector<TranscriptSegment>> rename_speaker_in_store(Guarded<MeetingStore>& meeting_store,
                                                               const std::string& meeting_id,
                                                               const std::string& current_name_raw,
                                                               const std::string& new_name_raw, bool merge,
                                                               const MeetingFilesWriter& write_files) {
  const std::string current_name(text::trim(current_name_raw));
  const std::string new_name(text::trim(new_name_raw));
  if (current_name.empty() || new_name.empty()) return fail("Speaker names cannot be empty");
  // The database matches names without ASCII case, so "you" names the same speaker as "You".
  if (text::equals_ignore_ascii_case(current_name, "You")) return fail("The microphone speaker is always labeled You");
  // Without this, another speaker's segments could be merged into those of the microphone.
  if (text::equals_ignore_ascii_case(new_name, "you")) return fail("You is reserved for the microphone speaker");
  if (text::char_count(new_name) > kMaxSpeakerNameChars) return fail("Speaker names must be 80 characters or fewer");
  if (has_line_breaking_chars(new_name)) return fail("Speaker names must be one line and at most 80 characters");

  auto store = meeting_store.lock();
  Database& db = store->connection;
  // The comparison is exact, so a change of case alone goes on to the update. Equal names return
  // the segments as they are, without looking for the speaker or rewriting files.
  if (current_name == new_name) return load_transcript_segments(db, meeting_id);

  // The two counts and the update share one transaction, so the checks still hold when the rows
  // are written.
  auto tx = db.begin();
  if (!tx) return fail("Failed to rename speaker: " + tx.error());
  auto found = count_query(db,
                           "SELECT COUNT(*) FROM transcript_segments WHERE meeting_id = ?1 AND speaker = ?2 COLLATE NOCASE",
                           meeting_id, current_name, std::nullopt);
  if (!found) return fail("Failed to find speaker: " + found.error());
  if (*found == 0) return fail("Speaker not found in this meeting");
  auto taken = speaker_name_taken(db, meeting_id, new_name, current_name);
  if (!taken) return fail("Failed to check speaker name: " + taken.error());
  if (*taken > 0 && !merge) return fail("That name is already used by another speaker");

  // Rows already under the new name are matched too, so a merge leaves one spelling: renaming
  // "Bob" to "Anna" also turns "anna" rows into "Anna".
  auto update = db.prepare(
      "UPDATE transcript_segments SET speaker = ?3 WHERE meeting_id = ?1 AND "
      "(speaker = ?2 COLLATE NOCASE OR speaker = ?3 COLLATE NOCASE)");
  if (!update) return fail("Failed to rename speaker: " + update.error());
  update->bind(1, meeting_id).bind(2, current_name).bind(3, new_name);
  if (auto s = update->run(); !s) return fail("Failed to rename speaker: " + s.error());
  if (auto s = tx->commit(); !s) return fail("Failed to save speaker name: " + s.error());

  // Comes after the commit, so the files never describe a rename that failed to save.
  write_files_if_set(write_files, *store, meeting_id);
  return load_transcript_segments(db, meeting_id);
}

// The segment is found by its start time and the text the user saw, not by a row id. The old text
// thus doubles as a check that nobody changed the segment in the meantime.
Result<std::vector<TranscriptSegment>> store_transcript_segment_edit(
    Guarded<MeetingStore>& meeting_store, const std::string& meeting_id, double start_seconds,
    const std::string& original_text, const std::string& new_text_raw, const std::optional<std::string>& speaker_raw,
    const MeetingFilesWriter& write_files) {
  const std::string new_text(text::trim(new_text_raw));
  if (new_text.empty()) return fail("A transcript segment cannot be empty");
  // Three cases: no speaker given keeps the stored one, a blank one clears it, any other text
  // replaces it.
  std::optional<std::string> speaker;
  if (speaker_raw) {
    speaker = std::string(text::trim(*speaker_raw));
    if (text::char_count(*speaker) > kMaxSegmentSpeakerChars || has_line_breaking_chars(*speaker))
      return fail("Speaker names must be one line and at most 100 characters");
  }

  auto store = meeting_store.lock();
  Database& db = store->connection;
  auto tx = db.begin();
  if (!tx) return fail("Failed to update transcript: " + tx.error());
  // ?5 tells "not given" from "blank". For an input of two spaces, ?6 is '' after trimming and ?5
  // is true, so NULLIF stores NULL.
  auto update = db.prepare(
      "UPDATE transcript_segments SET text = ?4, speaker = CASE WHEN ?5 THEN NULLIF(?6, '') ELSE speaker END "
      "WHERE meeting_id = ?1 AND start_seconds = ?2 AND text = ?3");
  if (!update) return fail("Failed to update transcript: " + update.error());
  update->bind(1, meeting_id).bind(2, start_seconds).bind(3, original_text).bind(4, new_text).bind(5, speaker.has_value())
      .bind(6, speaker);
  if (auto s = update->run(); !s) return fail("Failed to update transcript: " + s.error());
  // 0 means the old text no longer matches; more than 1 means several segments share start and
  // text. Both return before the commit. The count must be read before the rebuild, which runs an
  // UPDATE of its own.
  if (db.changes() != 1) return fail("That transcript segment changed before it could be saved");
  // Done inside the transaction so that the segments and the meeting's joined transcript change
  // together or not at all.
  if (auto s = rebuild_meeting_transcript(db, meeting_id); !s) return fail(s.error());
  if (auto s = tx->commit(); !s) return fail("Failed to save transcript: " + s.error());

  write_files_if_set(write_files, *store, meeting_id);
  return load_transcript_segments(db, meeting_id);
}

// Replaces all the preferences at once: an option that is not given is stored as NULL and does not
// keep its earlier value. auto_summary is set to 0 on each call; set_meeting_auto_summary is what
// sets it to 1.
Result<Meeting> store_meeting_preferences(Guarded<MeetingStore>& meeting_store, const std::string& meeting_id,
                                          const std::optional<std::string>& template_id,
                                          const std::optional<std::string>& transcription_model,
                                          const std::optional<std::string>& language) {
  if (transcription_model && *transcription_model != "parakeet-tdt-0.6b-v3" &&
      *transcription_model != "parakeet-tdt-0.6b-v3-quality")
    return fail("Parakeet is the transcription engine used by Quorvane");
  auto store = meeting_store.lock();
  Database& db = store->connection;
  auto stmt = db.prepare("UPDATE meetings SET template_id=?2, transcription_model=?3, language=?4, auto_summary=?5 WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, meeting_id).bind(2, template_id).bind(3, transcription_model).bind(4, language).bind(5, 0);
  if (auto s = stmt->run(); !s) return fail(s.error());
  // An UPDATE for an unknown id succeeds with no row changed, so a missing meeting shows only when
  // it is read back.
  auto meeting = get_meeting(db, meeting_id);
  if (!meeting) return fail("Meeting not found");
  return std::move(*meeting);
}

}  // namespace qv
