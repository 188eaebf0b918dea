#pragma once
// Opening the meeting library at start-up: the connection (or an in-memory stand-in), the
// schema and the columns of later versions, the move of audio paths out of the legacy folder
// and the recovery of meetings a crash left unfinished.
#include <filesystem>
#include <optional>
#include <string>

#include "app/support/result.hpp"
#include "storage/database.hpp"

namespace qv {

struct OpenedDatabase {
  Database connection;
  // Set when the library could not be opened or initialised; the connection then is an
  // in-memory stand-in (or a database without a usable schema).
  std::optional<std::string> library_error;
};

// Opens `meetings.sqlite3` at `path` and readies it (schema, late columns, legacy paths,
// crash recovery). Fails only when even the in-memory stand-in cannot be opened:
// "Failed to create fallback meeting database".
Result<OpenedDatabase> open_meeting_database(const std::filesystem::path& path);

// The steps, in the order open_meeting_database runs them.
Result<OpenedDatabase> open_connection(const std::filesystem::path& path);
// Returns the library error text when the schema batch fails.
std::optional<std::string> create_schema(Database& db);
void add_missing_columns(Database& db);
// Rewrites stored audio paths that lie inside `legacy_folder` to lie inside `data_folder`.
// Runs only when the legacy folder has no `meetings` sub-folder left and the two differ.
void rewrite_legacy_meeting_paths(Database& db, const std::filesystem::path& legacy_folder,
                                  const std::filesystem::path& data_folder);
Status recover_interrupted_meetings(Database& db);

// Before anything is written at start-up: the library file is read through once (SQLite's
// quick_check) and a write is tried and rolled back. The library_error text when the file is
// damaged, held by another program, or cannot be written; none when it can be used.
std::optional<std::string> check_library_file(Database& db, const std::filesystem::path& path);

// The texts for a library that is damaged, and for one another program holds locked.
std::string damaged_library_text(const std::string& path, const std::string& error);
std::string locked_library_text(const std::string& path, const std::string& error);

// The legacy data folder of the product's earlier name (roaming data / "harbelune").
std::filesystem::path legacy_data_folder();

inline constexpr const char* kRecoveredRecordingText =
    "Quorvane recovered this recording after an unexpected shutdown. Review the audio, then retry transcription.";
inline constexpr const char* kUnrepairableRecordingText =
    "Quorvane could not repair the audio for this recording after an unexpected shutdown.";
inline constexpr const char* kInterruptedProcessingText =
    "Transcription was interrupted. Your source audio is safe and ready to retry.";

}  // namespace qv
