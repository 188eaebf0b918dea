#pragma once
// The background-job commands of the activity page: listing and tidying processing jobs, and
// the speaker-labelling queue's cancel and speed report.
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "commands/dispatcher.hpp"
#include "storage/records.hpp"

namespace qv::commands {

// The recent jobs without the speaker and summary kinds, newest first.
std::vector<ProcessingJob> list_processing_jobs(AppState& state);
// Deletes every job that is neither queued nor running; the number deleted (0 on failure).
std::int64_t clear_finished_jobs(AppState& state);
void cancel_speaker_labeling(AppState& state, ShellPort& shell, const std::string& meeting_id);

struct SpeakerLabelingState {
  double rate = 0.35;  // seconds of processing per second of audio
  bool measured = false;
  std::vector<ProcessingJob> jobs;
};
SpeakerLabelingState speaker_labeling_state(AppState& state);

void register_job_commands(CommandTable& table);

}  // namespace qv::commands
