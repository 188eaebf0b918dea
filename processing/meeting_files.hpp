#pragma once
// The two files for people in every meeting folder, transcript.txt and notes.md, rebuilt from
// the database whenever what they show changes; and the note pieces the exports share with
// them.
#include <optional>
#include <string>
#include <vector>

#include "storage/records.hpp"

namespace qv {

struct MeetingStore;

struct NoteSection {
  std::string name;
  std::string text;
};

// The saved summary note when it is not blank (as stored), else the summary column.
std::string export_summary_text(const Meeting& meeting);
// The free note ("Notes") and the custom prompt notes ("Custom note N"), in key byte order.
std::vector<NoteSection> custom_note_sections(const Meeting& meeting);

// "[05:07] Speaker: text" or "[05:07] text"; none for a segment whose text is blank.
std::optional<std::string> transcript_file_line(const TranscriptSegment& segment);
// The contents of transcript.txt and notes.md, or none when the file is not due.
std::optional<std::string> transcript_file_text(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);
std::optional<std::string> notes_file_text(const Meeting& meeting);

// Rewrites transcript.txt and notes.md of the meeting from the database. The caller holds the
// meeting_store lock. Never fails outwardly: problems are logged.
void write_meeting_files(MeetingStore& store, const std::string& meeting_id);

}  // namespace qv
