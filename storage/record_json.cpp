/*
 * Builds the JSON values and compact texts of the shared records, and reads summary templates and
 * recording checks back. A to_json function fills one object, the list functions gather such
 * objects in an array, and json::to_compact turns the result into text, so a record looks the same
 * alone and in a list. Reading goes the other way through json::read_object, whose fields each tie
 * a key to the variable it fills; its error text is handed on to the caller. No state is kept
 * between calls.
 */
#include "storage/record_json.hpp"

#include <cmath>

namespace qv {

using json::Json;

// The assignments follow the member order of Meeting, since the JSON form promises its keys in
// declared order. A new member belongs at the same place in both.
Json meeting_to_json(const Meeting& m) {
  Json notes = Json::object();
  // The map hands out its keys sorted, so equal notes give equal text whatever order they were
  // added in.
  for (const auto& [key, value] : m.local_notes) notes[key] = value;
  // Starting from an explicit array makes a meeting without highlights give [] and not null; the
  // same holds for the notes object, which gives {}.
  Json highlights = Json::array();
  for (double h : m.highlights) highlights.push_back(json::number(h));
  Json j = Json::object();
  j["id"] = m.id;
  j["title"] = m.title;
  j["status"] = m.status;
  j["started_at"] = m.started_at;
  j["ended_at"] = json::optional_text(m.ended_at);
  j["duration_seconds"] = json::number(m.duration_seconds);
  j["microphone_path"] = m.microphone_path;
  j["system_audio_path"] = m.system_audio_path;
  j["mixed_audio_path"] = json::optional_text(m.mixed_audio_path);
  j["transcript"] = m.transcript;
  j["summary"] = m.summary;
  j["action_items"] = m.action_items;
  j["local_notes"] = std::move(notes);
  j["processing_error"] = json::optional_text(m.processing_error);
  j["created_at"] = m.created_at;
  j["template_id"] = json::optional_text(m.template_id);
  j["transcription_model"] = json::optional_text(m.transcription_model);
  j["language"] = json::optional_text(m.language);
  j["auto_summary"] = m.auto_summary;
  j["highlights"] = std::move(highlights);
  return j;
}

std::string serialize_meeting(const Meeting& meeting) { return json::to_compact(meeting_to_json(meeting)); }

// An empty vector gives the text [], because the list starts as an array and not as a null value.
std::string serialize_meetings(const std::vector<Meeting>& meetings) {
  Json list = Json::array();
  for (const auto& m : meetings) list.push_back(meeting_to_json(m));
  return json::to_compact(list);
}

// Returns a Json value and not text, unlike the other serialize functions;
// transcript_segments_to_json collects these values and makes the text.
Json serialize_transcript_segment(const TranscriptSegment& s) {
  Json j = Json::object();
  j["start_seconds"] = json::number(s.start_seconds);
  j["end_seconds"] = json::number(s.end_seconds);
  j["text"] = s.text;
  j["speaker"] = json::optional_text(s.speaker);
  return j;
}

std::string transcript_segments_to_json(const std::vector<TranscriptSegment>& segments) {
  Json list = Json::array();
  for (const auto& s : segments) list.push_back(serialize_transcript_segment(s));
  return json::to_compact(list);
}

Json processing_job_to_json(const ProcessingJob& job) {
  Json j = Json::object();
  j["id"] = job.id;
  j["meeting_id"] = job.meeting_id;
  j["kind"] = job.kind;
  j["status"] = job.status;
  j["error"] = json::optional_text(job.error);
  j["created_at"] = job.created_at;
  j["updated_at"] = job.updated_at;
  return j;
}

std::string serialize_processing_jobs(const std::vector<ProcessingJob>& jobs) {
  Json list = Json::array();
  for (const auto& job : jobs) list.push_back(processing_job_to_json(job));
  return json::to_compact(list);
}

Json summary_template_to_json(const SummaryTemplate& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["description"] = t.description;
  j["prompt"] = t.prompt;
  j["built_in"] = t.built_in;
  return j;
}

std::string serialize_summary_template(const SummaryTemplate& t) { return json::to_compact(summary_template_to_json(t)); }

std::string serialize_summary_templates(const std::vector<SummaryTemplate>& templates) {
  Json list = Json::array();
  for (const auto& t : templates) list.push_back(summary_template_to_json(t));
  return json::to_compact(list);
}

// The fields write into the local t, which may be partly filled when a key is missing or has the
// wrong type. It is returned only after read_object succeeds, so a caller gets a full template or
// an error.
Result<SummaryTemplate> summary_template_from_json(const Json& value) {
  SummaryTemplate t;
  auto s = json::read_object(value, "struct SummaryTemplate",
                             {json::required("id", t.id, &json::read_string),
                              json::required("name", t.name, &json::read_string),
                              json::required("description", t.description, &json::read_string),
                              json::required("prompt", t.prompt, &json::read_string),
                              json::required("built_in", t.built_in, &json::read_bool)});
  if (!s) return fail(s.error());
  return t;
}

namespace {

// A track without a check becomes null, not an object of zeros, so "not checked" stays apart from
// "checked, 0 seconds written". read_track_check turns the null back into none.
Json track_check_to_json(const std::optional<SavedTrackCheck>& c) {
  if (!c) return nullptr;
  Json j = Json::object();
  j["written_seconds"] = json::number(c->written_seconds);
  j["sound_detected"] = c->sound_detected;
  j["finalized"] = c->finalized;
  j["had_errors"] = c->had_errors;
  return j;
}

// Two layers answer two questions: the Result says whether the value could be read, the optional
// whether there is a track. So null is a success holding none, while {} is an error because its
// four keys are missing.
Result<std::optional<SavedTrackCheck>> read_track_check(const Json& v) {
  if (v.is_null()) return std::optional<SavedTrackCheck>{};
  SavedTrackCheck c;
  auto s = json::read_object(v, "struct SavedTrackCheck",
                             {json::required("written_seconds", c.written_seconds, &json::read_f64),
                              json::required("sound_detected", c.sound_detected, &json::read_bool),
                              json::required("finalized", c.finalized, &json::read_bool),
                              json::required("had_errors", c.had_errors, &json::read_bool)});
  if (!s) return fail(s.error());
  return std::optional<SavedTrackCheck>(c);
}

// Builds the field for a track that may be left out: the first callback reads a present value, the
// second clears the target for an absent key. Both hold a reference to target, so the
// RecordingCheck must outlive the field, as it does in parse_recording_check.
json::Field track_field(std::string_view key, std::optional<SavedTrackCheck>& target) {
  return json::Field{key,
                     [&target](const Json& v) -> Status {
                       auto r = read_track_check(v);
                       if (!r) return fail(r.error());
                       // Assigned only after the whole track was read, so a failed read leaves the
                       // target unchanged.
                       target = *r;
                       return ok();
                     },
                     [&target]() { target.reset(); }};
}

}  // namespace

// Both keys are written even when neither track was checked, giving
// {"microphone":null,"system":null}; parse_recording_check reads that back as an equal record.
Json recording_check_to_json(const RecordingCheck& check) {
  Json j = Json::object();
  j["microphone"] = track_check_to_json(check.microphone);
  j["system"] = track_check_to_json(check.system);
  return j;
}

std::string serialize_recording_check(const RecordingCheck& check) { return json::to_compact(recording_check_to_json(check)); }

// Fails in two stages: first when the text is not JSON, then when its shape does not fit. For
// example {"system":null} gives a check with two empty tracks, but {"system":{}} is an error.
Result<RecordingCheck> parse_recording_check(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  RecordingCheck check;
  auto s = json::read_object(*parsed, "struct RecordingCheck",
                             {track_field("microphone", check.microphone), track_field("system", check.system)});
  if (!s) return fail(s.error());
  return check;
}

Json track_health_to_json(const TrackHealth& h) {
  Json j = Json::object();
  j["written_seconds"] = json::number(h.written_seconds);
  j["write_age_seconds"] = json::number(h.write_age_seconds);
  // Null stands for both no signal age and one that is not finite, so a reader cannot tell them
  // apart: 2.5 stays 2.5, infinity becomes null. The presence test must come first, as an empty
  // optional may not be dereferenced.
  j["signal_age_seconds"] =
      h.signal_age_seconds && std::isfinite(*h.signal_age_seconds) ? Json(*h.signal_age_seconds) : Json(nullptr);
  j["dropped_samples"] = h.dropped_samples;
  j["write_failed"] = h.write_failed;
  j["capture_failed"] = h.capture_failed;
  return j;
}

std::string serialize_track_health(const TrackHealth& health) { return json::to_compact(track_health_to_json(health)); }

std::string serialize_update_status(const UpdateStatus& s) {
  Json j = Json::object();
  j["update_available"] = s.update_available;
  j["latest_version"] = s.latest_version;
  j["description"] = s.description;
  j["current_version"] = s.current_version;
  j["managed_by_store"] = s.managed_by_store;
  return json::to_compact(j);
}

std::string serialize_speaker_model_status(const SpeakerModelStatus& s) {
  Json j = Json::object();
  j["downloaded"] = s.downloaded;
  j["is_downloading"] = s.is_downloading;
  j["size_bytes"] = s.size_bytes;
  j["installed_bytes"] = s.installed_bytes;
  return json::to_compact(j);
}

}  // namespace qv
