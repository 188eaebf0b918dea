#pragma once
// Meeting titles and the names of meeting folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/support/clock.hpp"
#include "app/support/result.hpp"

namespace qv {

struct MeetingStore;

inline constexpr std::size_t kMaxTitleChars = 160;
inline constexpr std::size_t kMaxFolderNameChars = 80;

// Trimmed and cut to 160 characters; empty gives "Meeting · <weekday>, <HH:MM>" in local time.
std::string resolve_meeting_title(std::string_view typed);
std::string resolve_meeting_title(std::string_view typed, clock::TimePoint now);

// "<%Y-%m-%d %H%M local> <cleaned title>", at most 80 characters; the id when nothing is left.
std::string meeting_folder_name(std::string_view started_at, std::string_view title, std::string_view id);

// The name, then "name (2)", "name (3)", ...: the first that does not exist (or is `current`).
std::filesystem::path unique_folder_path(const std::filesystem::path& root, const std::string& name,
                                         const std::optional<std::filesystem::path>& current);

// Creates the folder for a new meeting: missing parents first, then the folder itself
// exclusively, taking the next free name when another process or meeting took it meanwhile, so
// a new meeting never shares a folder. Fails with the system's text.
Result<std::filesystem::path> create_new_meeting_folder(const std::filesystem::path& root, const std::string& name);

// The recordings root: `recording_directory` when set and not blank, else `meetings` in the data
// folder.
std::filesystem::path recordings_root(const std::optional<std::string>& recording_directory);

// Moves a meeting's folder to the name its title and start now give. Failures are logged only.
// The caller holds the meeting_store lock.
void rename_meeting_folder(MeetingStore& store, const std::string& meeting_id);

}  // namespace qv
