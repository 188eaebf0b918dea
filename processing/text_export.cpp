/*
 * Turns a meeting and its transcript segments into one text, plain or Markdown. Both exports build
 * a single string line by line in the same order: title, recording data, summary, action items,
 * custom note sections, transcript. Action items and transcript come from shared helpers that
 * bring their own fallback wording, so the two layouts differ mainly in headings and spacing.
 */
#include "processing/text_export.hpp"

#include "app/support/text.hpp"
#include "processing/local_notes.hpp"
#include "processing/meeting_files.hpp"
#include "processing/time_texts.hpp"

namespace qv {
namespace {

void add_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

}  // namespace

std::string export_action_items_text(const Meeting& meeting) {
  // A saved note replaces the list entirely, while a blank one counts as none and falls through to
  // the stored items.
  if (auto it = meeting.local_notes.find("action_items_prompt");
      it != meeting.local_notes.end() && !text::is_blank(it->second))
    return std::string(text::trim(it->second));
  std::string out;
  for (const auto& item : meeting.action_items) {
    if (!is_action_item_sentence(item)) continue;
    // The break goes in front of each item but the first, so the list ends without one; add_line
    // supplies it in the exports.
    if (!out.empty()) out += '\n';
    out += "- [ ] " + item;
  }
  if (out.empty()) return "No action items detected.";
  return out;
}

std::optional<std::string> export_segment_line(const TranscriptSegment& segment) {
  auto body = text::trim(segment.text);
  if (body.empty()) return std::nullopt;
  if (segment.speaker) return *segment.speaker + ": " + std::string(body);
  return std::string(body);
}

std::string export_transcript_body(const std::string& transcript, const std::vector<TranscriptSegment>& segments) {
  bool any_speaker = false;
  // One named speaker anywhere switches the whole body to segments. Segments without a speaker
  // then appear as bare text, since export_segment_line adds no label to them.
  for (const auto& s : segments) any_speaker = any_speaker || s.speaker.has_value();
  if (any_speaker) {
    std::string out;
    for (const auto& s : segments) {
      auto line = export_segment_line(s);
      if (!line) continue;
      if (!out.empty()) out += "\n\n";
      out += *line;
    }
    return out;
  }
  if (!transcript.empty()) return transcript;
  return "No transcript available.";
}

std::string timed_transcript_line(const TranscriptSegment& segment) {
  // For 3.25 seconds, no speaker and the text " hi " this gives "[00:00:03.250] Speaker: hi".
  return "[" + millisecond_clock(segment.start_seconds) + "] " + segment.speaker.value_or("Speaker") + ": " +
         std::string(text::trim(segment.text));
}

std::string export_meeting_text(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  std::string out;
  add_line(out, meeting.title);
  add_line(out, "Recorded: " + meeting.started_at);
  add_line(out, "Duration: " + hour_clock(whole_seconds(meeting.duration_seconds)));
  add_line(out, "");
  add_line(out, "SUMMARY");
  // An empty summary leaves just an empty line under the heading here; the Markdown export puts a
  // sentence in its place.
  add_line(out, export_summary_text(meeting));
  add_line(out, "");
  add_line(out, "ACTION ITEMS");
  add_line(out, export_action_items_text(meeting));
  for (const auto& section : custom_note_sections(meeting)) {
    add_line(out, "");
    add_line(out, section.name);
    add_line(out, section.text);
  }
  add_line(out, "");
  add_line(out, "TRANSCRIPT");
  add_line(out, export_transcript_body(meeting.transcript, segments));
  return out;
}

std::string export_meeting_markdown(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  std::string out;
  add_line(out, "# " + meeting.title);
  add_line(out, "");
  add_line(out, "- Recorded: " + meeting.started_at);
  add_line(out, "- Duration: " + hour_clock(whole_seconds(meeting.duration_seconds)));
  add_line(out, "");
  add_line(out, "## Summary");
  add_line(out, "");
  std::string summary = export_summary_text(meeting);
  add_line(out, summary.empty() ? std::string("No summary available.") : summary);
  add_line(out, "");
  add_line(out, "## Action items");
  add_line(out, "");
  add_line(out, export_action_items_text(meeting));
  for (const auto& section : custom_note_sections(meeting)) {
    add_line(out, "");
    add_line(out, "## " + section.name);
    add_line(out, "");
    add_line(out, section.text);
  }
  add_line(out, "");
  add_line(out, "## Transcript");
  add_line(out, "");
  add_line(out, export_transcript_body(meeting.transcript, segments));
  return out;
}

std::vector<std::string> note_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    size_t stop = end;
    // The test against start keeps an empty line from looking at the character before it, which
    // does not exist at the start of the text. In "a\r\n" start is 0, end is 2 and stop becomes 1,
    // giving "a".
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace qv
