#pragma once
// What an import killed before its meeting reached the library leaves behind. An import marks its
// new folder first of all and takes the mark away once the library row names the folder; a folder
// still marked at the next start that no row names is an unfinished import's, and only the files
// an import makes are removed from it.
#include <filesystem>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

class Database;

inline constexpr const char* kImportInProgressMarker = ".import-in-progress";

// Creates the marker in a folder the import has just made. Failure is the system's text.
Status mark_import_in_progress(const std::filesystem::path& folder);
// Takes the marker away (the library row now names the folder); a failure is only logged.
void clear_import_marker(const std::filesystem::path& folder);

// At start-up, before any import can run: every marked folder directly inside one of `roots`
// that no meeting row names loses the files an import makes (meeting.wav, original.*, the marker)
// and is removed when nothing else is left in it. A marked folder that a row names only loses its
// marker. Nothing is removed when the library cannot be read. Answers the folders removed.
std::vector<std::filesystem::path> remove_unfinished_imports(Database& db,
                                                             const std::vector<std::filesystem::path>& roots);

}  // namespace qv
