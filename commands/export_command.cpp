/*
 * Exports one meeting to a chosen path. export_meeting looks up the meeting, sorts the format into
 * a kind, refuses destinations among the program's own files, and only then lets anything be
 * written. Audio copies a stored track, while documents and JSON are built from the meeting and
 * its transcript segments. Built content and existing tracks go through replace_destination or
 * replace_destination_with, which put the finished file in place in one step. The store lock is
 * taken first and held until the export ends.
 */
#include "commands/export_command.hpp"

#include <optional>

#include "audio/track_export.hpp"
#include "commands/args.hpp"
#include "commands/caption_export.hpp"
#include "commands/export_destination.hpp"
#include "processing/docx_export.hpp"
#include "processing/pdf_export.hpp"
#include "processing/text_export.hpp"
#include "storage/meeting_queries.hpp"

namespace qv::commands {

namespace fs = std::filesystem;

namespace {

enum class Kind { Document, Json, Audio };

// Matching is exact, so "PDF" or "txt" gives nullopt and the export is refused as unsupported. A
// name added to the document list also needs a branch in export_document, whose last case treats
// whatever remains as pdf, and a lead in lead_of.
std::optional<Kind> kind_of(std::string_view format) {
  for (std::string_view doc : {"srt", "vtt", "pdf", "text", "docx", "markdown"}) {
    if (format == doc) return Kind::Document;
  }
  if (format == "json") return Kind::Json;
  if (format == "mixed_audio" || format == "microphone_audio" || format == "system_audio") return Kind::Audio;
  return std::nullopt;
}

// The lead of each format's write failures.
std::string_view lead_of(std::string_view format) {
  if (format == "srt" || format == "vtt") return "Failed to export captions: ";
  if (format == "text") return "Failed to export text: ";
  if (format == "markdown") return "Failed to export Markdown: ";
  if (format == "docx") return "Failed to create Word document: ";
  if (format == "pdf") return "Failed to export PDF: ";
  if (format == "json") return "Failed to export JSON: ";
  // What remains is the three audio formats, since export_meeting rejects unknown names before
  // asking for a lead.
  return "Failed to export audio: ";
}

// A copy of one track, made beside the destination and moved over it.
Status export_audio(const std::optional<std::string>& track, const fs::path& destination) {
  // Without a track there is nothing to copy, so no temporary file is reserved and
  // export_track_file's own result is the answer.
  if (!track || track->empty()) return export_track_file(track, destination);
  return replace_destination(destination, "Failed to export audio: ",
                             [&](const fs::path& temp) { return export_track_file(track, temp); });
}

Status export_document(const Meeting& meeting, const std::vector<TranscriptSegment>& segments,
                       std::string_view format, const fs::path& destination) {
  if (format == "srt" || format == "vtt") {
    const auto captions = build_captions(segments, format == "srt" ? CaptionFormat::Srt : CaptionFormat::Vtt);
    return replace_destination_with(destination, lead_of(format), captions);
  }
  if (format == "text") {
    return replace_destination_with(destination, lead_of(format), export_meeting_text(meeting, segments));
  }
  if (format == "markdown") {
    return replace_destination_with(destination, lead_of(format), export_meeting_markdown(meeting, segments));
  }
  if (format == "docx") {
    // The Word writer takes a path, so it fills the temporary file itself, and its errors come
    // back without the lead.
    return replace_destination(destination, lead_of(format), [&](const fs::path& temp) {
      return export_meeting_docx(meeting, segments, temp);
    });
  }
  // pdf: a refused character is found before anything is written.
  auto pdf = build_meeting_pdf(meeting, segments);
  if (!pdf) return fail(pdf.error());
  return replace_destination_with(destination, lead_of(format), *pdf);
}

}  // namespace

Status export_meeting(AppState& state, const std::string& id, const std::string& format, const fs::path& destination) {
  auto store = state.meeting_store.lock();
  Database& db = store->connection;
  auto meeting = get_meeting(db, id);
  if (!meeting) return fail("Meeting not found");
  auto kind = kind_of(format);
  if (!kind) return fail("Unsupported meeting export format");
  // No export replaces one of the library's own files (a track, meeting.wav, transcript.txt).
  if (auto allowed = refuse_own_files(state, *store, destination, lead_of(format)); !allowed) return allowed;

  // Handled before the segments are loaded, so a transcript that can't be read doesn't block an
  // audio export.
  if (*kind == Kind::Audio) {
    if (format == "mixed_audio") return export_audio(meeting->mixed_audio_path, destination);
    return export_audio(format == "microphone_audio" ? meeting->microphone_path : meeting->system_audio_path,
                        destination);
  }
  auto segments = load_transcript_segments(db, id);
  if (!segments) return fail(segments.error());
  if (*kind == Kind::Json) {
    std::string text;
    // Caught here so that the answer names the encoding step; run_guarded would add no lead for an
    // Inline command. Nothing has been written yet.
    try {
      text = meeting_export_text(*meeting, *segments);
    } catch (const std::exception& e) {
      return fail(std::string("Failed to encode meeting: ") + e.what());
    }
    return replace_destination_with(destination, lead_of(format), text);
  }
  return export_document(*meeting, *segments, format, destination);
}

void register_export_command(CommandTable& table) {
  table.add({"export_meeting", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               // The arguments are checked in order, and the first bad one ends the command before
               // the store is locked.
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               auto format = arg_string(call, "format");
               if (!format) return fail(format.error());
               auto destination = arg_string(call, "destination");
               if (!destination) return fail(destination.error());
               if (auto written = export_meeting(*c.state, *id, *format, *destination); !written) {
                 return fail(written.error());
               }
               return json::Json(nullptr);
             }});
}

}  // namespace qv::commands
