#pragma once
// The plain-text and Markdown exports of a meeting, and the pieces the PDF and Word exports
// share with them. None of these can fail.
#include <optional>
#include <string>
#include <vector>

#include "storage/records.hpp"

namespace qv {

// The saved action-items note (trimmed), else the stored items that still pass the action-item
// test as "- [ ] item" lines, else "No action items detected.".
std::string export_action_items_text(const Meeting& meeting);
// "Speaker: text" or "text"; none for a segment whose text is blank.
std::optional<std::string> export_segment_line(const TranscriptSegment& segment);
// Per-segment paragraphs when any segment has a speaker, else the transcript text as stored,
// else "No transcript available.".
std::string export_transcript_body(const std::string& transcript, const std::vector<TranscriptSegment>& segments);
// "[00:00:03.250] Speaker: text": every segment gives a line, a blank one too.
std::string timed_transcript_line(const TranscriptSegment& segment);

std::string export_meeting_text(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);
std::string export_meeting_markdown(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);

// The lines of a note text: split at line feeds, a carriage return before a line feed dropped,
// no line after a final line feed, none at all for an empty text.
std::vector<std::string> note_text_lines(std::string_view text);

}  // namespace qv
