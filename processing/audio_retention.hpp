#pragma once
// Audio retention: the audio of old meetings is removed by rule (delete after transcript, or
// keep the N newest), while their rows, transcripts, notes and folders with text files stay.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

struct AppState;
struct MeetingStore;

// Applies the retention settings; answers the ids of the meetings pruned now. Never fails.
std::vector<std::string> enforce_audio_retention(AppState& state);
// Body of apply_audio_retention: the number of meetings whose audio was removed.
std::uint64_t audio_retention_worker(AppState& state);
// Prunes every eligible meeting after the `keep` newest. The caller holds the meeting_store
// lock. Ids in the order they were pruned (newest first).
std::vector<std::string> prune_meeting_audio(MeetingStore& store, std::size_t keep);
// Deletes "original.<audio extension>" files directly in `folder`; a missing folder is fine.
Status remove_imported_original(const std::filesystem::path& folder);

}  // namespace qv
