/*
 * Builds the readable transcript and notes of a meeting and writes them into its folder. The text
 * builders work only on the records they are given and answer nullopt when there is nothing to
 * show. write_meeting_files loads those records, calls the builders and writes each result, and
 * the note helpers are also open to the exports.
 */
#include "processing/meeting_files.hpp"

#include <algorithm>
#include <system_error>

#include "app/app_state.hpp"
#include "app/support/log.hpp"
#include "app/support/text.hpp"
#include "processing/file_write.hpp"
#include "processing/time_texts.hpp"
#include "storage/meeting_queries.hpp"

namespace qv {
namespace {

// These are keys into meeting.local_notes and must match the stored ones exactly; a key not listed
// here is shown as a numbered custom note.
constexpr const char* kSummaryNote = "summary_prompt";
constexpr const char* kActionItemsNote = "action_items_prompt";
constexpr const char* kFreeNote = "custom_prompt";
constexpr const char* kTitleNote = "meeting_title";

void add_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

}  // namespace

std::string export_summary_text(const Meeting& meeting) {
  auto it = meeting.local_notes.find(kSummaryNote);
  if (it != meeting.local_notes.end() && !text::is_blank(it->second)) return it->second;
  return meeting.summary;
}

std::vector<NoteSection> custom_note_sections(const Meeting& meeting) {
  // The entries are views into the meeting's own notes, which spares copies while sorting; the
  // sections returned own their text.
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (const auto& [key, value] : meeting.local_notes) {
    if (key == kSummaryNote || key == kActionItemsNote || key == kTitleNote) continue;
    if (text::is_blank(value)) continue;
    entries.emplace_back(key, value);
  }
  // Byte order of the UTF-8 keys (string_view compares as unsigned bytes).
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NoteSection> sections;
  int counter = 0;
  for (const auto& [key, value] : entries) {
    // The free note takes no number. Keys "a", "custom_prompt" and "z" give "Custom note 1",
    // "Notes" and "Custom note 2". Numbers follow the sorted position among non-blank notes, so
    // they can shift when a note is added or cleared.
    std::string name = key == kFreeNote ? std::string("Notes") : "Custom note " + std::to_string(++counter);
    sections.push_back({std::move(name), std::string(text::trim(value))});
  }
  return sections;
}

std::optional<std::string> transcript_file_line(const TranscriptSegment& segment) {
  auto body = text::trim(segment.text);
  if (body.empty()) return std::nullopt;
  std::string line = "[" + minute_clock(whole_seconds(segment.start_seconds)) + "] ";
  if (segment.speaker) line += *segment.speaker + ": ";
  line += body;
  return line;
}

std::optional<std::string> transcript_file_text(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  // One source is enough. Segments win over the transcript column when both exist, and segments
  // that are all blank still produce a file with its header.
  if (text::is_blank(meeting.transcript) && segments.empty()) return std::nullopt;
  std::string out;
  add_line(out, meeting.title);
  add_line(out, "Recorded: " + format_recorded_at(meeting.started_at));
  add_line(out, "Duration: " + minute_clock(whole_seconds(meeting.duration_seconds)));
  add_line(out, "");
  if (!segments.empty()) {
    std::string body;
    for (const auto& segment : segments) {
      auto line = transcript_file_line(segment);
      if (!line) continue;
      // The break goes before every line but the first, since add_line ends the body with its own.
      if (!body.empty()) body += '\n';
      body += *line;
    }
    add_line(out, body);
  } else {
    add_line(out, text::trim(meeting.transcript));
  }
  return out;
}

std::optional<std::string> notes_file_text(const Meeting& meeting) {
  // trim gives a view of the temporary returned by export_summary_text, so it must be copied
  // within this statement.
  std::string summary(text::trim(export_summary_text(meeting)));
  std::string action_items;
  if (auto it = meeting.local_notes.find(kActionItemsNote); it != meeting.local_notes.end())
    action_items = std::string(text::trim(it->second));
  auto sections = custom_note_sections(meeting);
  // Title and date alone do not justify a file, but a single highlight does.
  if (meeting.highlights.empty() && summary.empty() && action_items.empty() && sections.empty()) return std::nullopt;

  std::string out;
  add_line(out, "# " + meeting.title);
  add_line(out, "");
  add_line(out, "Recorded " + format_recorded_at(meeting.started_at) + " \u00b7 Duration " +
                    minute_clock(whole_seconds(meeting.duration_seconds)));
  // Each section opens with a blank line, which separates it from whatever came before, so
  // sections can be left out freely.
  auto section = [&](std::string_view heading, std::string_view body) {
    add_line(out, "");
    add_line(out, std::string("## ") + std::string(heading));
    add_line(out, "");
    add_line(out, body);
  };
  if (!meeting.highlights.empty()) {
    add_line(out, "");
    add_line(out, "## Highlights");
    add_line(out, "");
    for (double at : meeting.highlights) add_line(out, "- [" + minute_clock(whole_seconds(at)) + "]");
  }
  if (!summary.empty()) section("Summary", summary);
  if (!action_items.empty()) section("Action items", action_items);
  for (const auto& s : sections) section(s.name, s.text);
  return out;
}

// A meeting that is not found, has no retained folder or whose folder is gone ends the work
// quietly; the folder is not created here.
void write_meeting_files(MeetingStore& store, const std::string& meeting_id) {
  auto meeting = get_meeting(store.connection, meeting_id);
  if (!meeting) return;
  auto folder = retained_meeting_folder(store.connection, *meeting);
  if (!folder) return;
  // With the error code, a failed check counts as no directory instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec)) return;
  auto segments = load_transcript_segments(store.connection, meeting_id);
  std::vector<TranscriptSegment> no_segments;
  // Segments that could not be loaded count as none, so the transcript column is used instead. The
  // named empty vector gives the reference something that lives to the end.
  const auto& list = segments ? *segments : no_segments;

  if (auto transcript = transcript_file_text(*meeting, list)) {
    // A failed transcript write is only logged, so the notes below still get their turn.
    if (auto written = write_file_replacing(*folder / "transcript.txt", *transcript); !written)
      log::warn("quorvane::meeting", "Failed to write transcript.txt for meeting {}: {}", meeting_id, written.error());
  }
  if (auto notes = notes_file_text(*meeting)) {
    if (auto written = write_file_replacing(*folder / "notes.md", *notes); !written)
      log::warn("quorvane::meeting", "Failed to write notes.md for meeting {}: {}", meeting_id, written.error());
  }
}

}  // namespace qv
