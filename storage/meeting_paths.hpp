#pragma once
// Where a meeting's files are: its folder derived from the stored track paths, the size of a
// folder tree, and how a track path follows its folder when the folder moves.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/records.hpp"

namespace qv {

// The parent of a stored path, or none when the path has none (empty, or a root). A bare file
// name has the empty folder as parent. Trailing separators are not a component.
std::optional<std::filesystem::path> stored_path_parent(std::string_view stored);

// The parent folder of the first of microphone_path, system_audio_path and mixed_audio_path
// that is non-empty and has a parent.
std::optional<std::filesystem::path> meeting_folder_from_paths(const Meeting& meeting);

// Bytes of every file below `folder`; symbolic links count 0 and are not followed, folders that
// cannot be listed and entries that cannot be read count 0.
std::uint64_t folder_size(const std::filesystem::path& folder);

// The old path's file name inside `new_folder`; an empty path stays empty, a path without a
// file name (a root, or one ending in "..") is returned unchanged.
std::string moved_track_path(const std::filesystem::path& new_folder, const std::string& old_path);

// A path as stored in the database: its text, invalid sequences replaced by U+FFFD.
std::string stored_path_text(const std::filesystem::path& path);

}  // namespace qv
