#pragma once
// The caption files (SubRip and WebVTT) and the JSON archive of a meeting.
#include <cstdint>
#include <string>
#include <vector>

#include "app/support/json.hpp"
#include "storage/records.hpp"

namespace qv::commands {

enum class CaptionFormat { Srt, Vtt };

// Seconds as whole milliseconds: negatives and NaN are 0, halves round away from zero, values
// beyond the unsigned 64-bit range saturate.
std::uint64_t caption_millis(double seconds);
// "HH:MM:SS,mmm" (SubRip) or "HH:MM:SS.mmm" (WebVTT); hours keep counting past 99.
std::string caption_time(double seconds, CaptionFormat format);
// The text lines of one cue: the trimmed text with its speaker, kept valid for the format (no
// empty line inside a cue, no arrow, and for WebVTT "&", "<" and ">" escaped).
std::string caption_cue_text(const TranscriptSegment& segment, CaptionFormat format);
// The whole file: one cue per segment, in order.
std::string build_captions(const std::vector<TranscriptSegment>& segments, CaptionFormat format);

// {"meeting", "transcript_segments"} with every object's keys in ascending byte order.
json::Json meeting_export_archive(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);
// The archive as pretty JSON text (two-space indent, no final line feed).
std::string meeting_export_text(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);

}  // namespace qv::commands
