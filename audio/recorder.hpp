#pragma once
// Starting and stopping a recording.
#include <optional>
#include <string>

#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

struct AppState;
struct MeetingStore;
class ShellPort;

// The blocking body of start_meeting_recording.
Result<Meeting> record_start_worker(AppState& app, ShellPort& shell, const std::optional<std::string>& title,
                                    const std::optional<std::string>& microphone_name);

// Creates the meeting folder and both tracks, starts both captures, inserts the meeting row and
// stores the ActiveRecording. Either all of it runs or nothing stays running. The caller holds
// the meeting_store lock for the whole call.
Result<Meeting> begin_meeting_recording(MeetingStore& store, AppState& app, ShellPort& shell,
                                        const std::optional<std::string>& title,
                                        const std::optional<std::string>& microphone_name,
                                        const std::optional<std::string>& recording_directory);

// Ends the recording in progress: releases both captures on watched threads of their own,
// finalizes both tracks, stores the recording check and moves the meeting to `processing`.
// Clears recording_active before returning (the caller holds the meeting_store lock).
Result<Meeting> finish_meeting_recording(MeetingStore& store, AppState& app);

}  // namespace qv
