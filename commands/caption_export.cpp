/*
 * Turns transcript segments into caption files and a meeting into a JSON archive. build_captions()
 * writes a time line and a cue text per segment, and the helpers below it keep speaker names and
 * text from breaking the cue structure. The archive path is separate: records are serialized, put
 * in one object and rebuilt with sorted keys before being printed.
 */
#include "commands/caption_export.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "app/support/text.hpp"
#include "storage/record_json.hpp"

namespace qv::commands {

std::uint64_t caption_millis(double seconds) {
  // NaN needs its own test because it compares false with everything. Converting NaN or an
  // out-of-range double to an integer is undefined, so both ends are handled before the cast.
  if (std::isnan(seconds) || seconds < 0) return 0;
  // For example, 0.0625 seconds gives 62.5 and becomes 63.
  const double millis = std::round(seconds * 1000.0);  // halves away from zero
  // 2^64 as a double: anything at or above it does not fit.
  if (millis >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(millis);
}

std::string caption_time(double seconds, CaptionFormat format) {
  const std::uint64_t ms = caption_millis(seconds);
  // 3661.5 seconds is 3661500 ms: 1 hour, 61 % 60 = 1 minute, 3661 % 60 = 1 second and 500 ms, so
  // SubRip gets "01:01:01,500". Hours have no modulo, so long recordings do not wrap.
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, (ms / 60'000) % 60, (ms / 1000) % 60,
                     format == CaptionFormat::Srt ? ',' : '.', ms % 1000);
}

namespace {

// Searching resumes after the inserted text, so a replacement is not scanned again within one
// call. The search text must not be empty, since an empty match would be found forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Works one character at a time, so the ampersands it writes are not escaped a second time.
std::string vtt_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// An arrow inside a cue would be read as a new time line.
void break_arrows(std::string& text) {
  while (text.find("-->") != std::string::npos) replace_all(text, "-->", "->");
}

// Line breaks as line feeds, and no blank line inside the text (a blank line ends the cue).
std::string without_blank_lines(std::string_view text) {
  std::string unified(text);
  replace_all(unified, "\r\n", "\n");
  replace_all(unified, "\r", "\n");
  std::string out;
  size_t from = 0;
  while (from <= unified.size()) {
    size_t end = unified.find('\n', from);
    if (end == std::string::npos) end = unified.size();
    std::string_view line(unified.data() + from, end - from);
    if (!text::is_blank(line)) {
      // The line feed goes before every kept line but the first, so the result has none at its
      // end: "a\n\nb" becomes "a\nb", and text of blank lines alone becomes empty.
      if (!out.empty()) out += '\n';
      out += line;
    }
    from = end + 1;
  }
  return out;
}

// A speaker name goes on the cue's one text line.
std::string one_line(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

std::string caption_cue_text(const TranscriptSegment& segment, CaptionFormat format) {
  const std::string body = without_blank_lines(text::trim(segment.text));
  std::string line;
  if (format == CaptionFormat::Srt) {
    line = segment.speaker ? one_line(*segment.speaker) + ": " + body : body;
    // Covers the speaker name as well as the text. One pass is not enough for "--->", which turns
    // into "-->" and needs a second pass to become "->".
    break_arrows(line);
  } else {
    // No arrow check is needed here, because escaping leaves no ">" in the name or the text. The
    // name is escaped before the tag is built, so it cannot close the tag early.
    line = segment.speaker ? "<v " + vtt_escape(one_line(*segment.speaker)) + ">" + vtt_escape(body) : vtt_escape(body);
  }
  return line;
}

std::string build_captions(const std::vector<TranscriptSegment>& segments, CaptionFormat format) {
  std::string out = format == CaptionFormat::Vtt ? "WEBVTT\n\n" : "";
  size_t number = 0;
  for (const auto& segment : segments) {
    // Cue numbers start at 1 and count every segment, even one whose text is empty.
    ++number;
    if (format == CaptionFormat::Srt) out += fmt::format("{}\n", number);
    out += caption_time(segment.start_seconds, format);
    out += " --> ";
    out += caption_time(segment.end_seconds, format);
    out += '\n';
    out += caption_cue_text(segment, format);
    // The first line feed ends the text, the second makes the blank line that closes the cue.
    out += "\n\n";
  }
  return out;
}

namespace {

// The same value with the members of every object in ascending byte order of their keys.
json::Json sorted_keys(const json::Json& value) {
  if (value.is_object()) {
    // The map holds pointers into the source value, so members are copied only when they are
    // rebuilt in order.
    std::map<std::string, const json::Json*> members;  // std::string compares bytes as unsigned
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace(it.key(), &it.value());
    json::Json out = json::Json::object();
    for (const auto& [key, member] : members) out[key] = sorted_keys(*member);
    return out;
  }
  if (value.is_array()) {
    // Elements keep their order; only objects inside them are sorted.
    json::Json out = json::Json::array();
    for (const auto& element : value) out.push_back(sorted_keys(element));
    return out;
  }
  return value;
}

}  // namespace

json::Json meeting_export_archive(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  json::Json list = json::Json::array();
  for (const auto& segment : segments) list.push_back(serialize_transcript_segment(segment));
  return sorted_keys(json::Json{{"meeting", meeting_to_json(meeting)}, {"transcript_segments", std::move(list)}});
}

std::string meeting_export_text(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  return json::to_pretty(meeting_export_archive(meeting, segments));
}

}  // namespace qv::commands
