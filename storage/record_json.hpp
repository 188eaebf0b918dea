#pragma once
// The JSON forms of the shared records: compact, keys in declared order, absent optional values
// as null, NaN and infinities as null. Readers for the records that are stored or received.
#include <string>
#include <vector>

#include "app/support/json.hpp"
#include "storage/records.hpp"

namespace qv {

json::Json meeting_to_json(const Meeting& meeting);
std::string serialize_meeting(const Meeting& meeting);
std::string serialize_meetings(const std::vector<Meeting>& meetings);

json::Json serialize_transcript_segment(const TranscriptSegment& segment);
std::string transcript_segments_to_json(const std::vector<TranscriptSegment>& segments);

json::Json processing_job_to_json(const ProcessingJob& job);
std::string serialize_processing_jobs(const std::vector<ProcessingJob>& jobs);

json::Json summary_template_to_json(const SummaryTemplate& summary_template);
std::string serialize_summary_template(const SummaryTemplate& summary_template);
std::string serialize_summary_templates(const std::vector<SummaryTemplate>& templates);
// A template object (all five keys required; type errors name "struct SummaryTemplate").
Result<SummaryTemplate> summary_template_from_json(const json::Json& value);

json::Json recording_check_to_json(const RecordingCheck& check);
std::string serialize_recording_check(const RecordingCheck& check);
// One RecordingCheck object; white space may follow it. Absent or null tracks read as none; a
// present track needs all four keys.
Result<RecordingCheck> parse_recording_check(std::string_view text);

json::Json track_health_to_json(const TrackHealth& health);
std::string serialize_track_health(const TrackHealth& health);
std::string serialize_update_status(const UpdateStatus& status);
std::string serialize_speaker_model_status(const SpeakerModelStatus& status);

}  // namespace qv
