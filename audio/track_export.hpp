#pragma once
// Copying one audio track of a meeting for the export command.
#include <filesystem>
#include <optional>
#include <string>

#include "app/support/result.hpp"

namespace qv {

// "That audio track is not available yet" for a missing or empty source; otherwise copies the
// file over the destination ("Failed to export audio: ..." when that fails). The copy takes the
// bytes the track holds when it begins; a track in our own WAV form gets a header that declares
// exactly the whole samples copied, also while the track is still being recorded.
Status export_track_file(const std::optional<std::string>& source, const std::filesystem::path& destination);

}  // namespace qv
