#pragma once
// Recording and processing commands: start and stop a recording, its levels, track health and
// highlights, the microphone test, the recording check, retrying processing, importing a file
// and applying audio retention.
#include <chrono>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/support/json.hpp"
#include "commands/dispatcher.hpp"
#include "storage/records.hpp"

namespace qv::commands {

// The health of one track at `now`: counters, its sample rate and the recording's start.
TrackHealth track_health(const TrackCounters& counters, std::uint32_t sample_rate, MonoClock::time_point start,
                         MonoClock::time_point now);

// AudioLevels, or null while the meeting store is busy (never waits for it).
json::Json meeting_audio_levels(AppState& state);
// Appends the moment since the recording's start to the recorded meeting's highlights.
Result<json::Json> add_meeting_highlight(AppState& state);

Result<json::Json> stop_mic_test(AppState& state);
Result<json::Json> mic_test_level(AppState& state);

// Refuses a meeting whose tracks are still being written; otherwise none.
std::optional<std::string> retry_refusal(AppState& state, const std::string& meeting_id);

void register_recording_commands(CommandTable& table);

}  // namespace qv::commands
