#pragma once
// Writing an export over a file the user chose. The new file is made beside the destination
// under a temporary name and moved over it in one step only once it is complete, so a failed
// export never leaves a damaged or emptied destination behind.
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/support/result.hpp"

namespace qv {
struct AppState;
struct MeetingStore;
}

namespace qv::commands {

// The end of the refusal of a destination among the program's own files, after the export's
// lead ("Failed to export text: ").
inline constexpr std::string_view kOwnFilesRefusal =
    "choose a place outside Quorvane's data, models and meeting folders";

// Refuses a destination that is one of the program's own files: anything in its data, settings
// or models folder, or in the folder of any meeting of the library (wherever the recordings
// folder put it: every stored track path, retained folder, the recording in progress and the
// imports still being decoded count), also for a destination that does not exist yet. Places are
// compared as the file system knows them (device and inode of the destination and of every
// folder above it), never by spelling: a link, "..", a bind mount or a name in another case on a
// file system that ignores case all lead to the same folder. A hard link elsewhere to a meeting's
// file is not refused: exports replace the destination's name, never the content of the file it
// names. The answer is `lead` and kOwnFilesRefusal, or `lead` and the database's text when the
// library's paths cannot be read. The caller holds the meeting_store lock.
Status refuse_own_files(AppState& state, MeetingStore& store, const std::filesystem::path& destination,
                        std::string_view lead);

// Fills the file at the given (temporary) path; its error text is answered unchanged.
using FillFile = std::function<Status(const std::filesystem::path&)>;

// Reserves a free temporary name in the destination's folder, lets `fill` write it, flushes it,
// gives it the destination's permission bits when the destination exists, and renames it over
// the destination. On any failure the temporary file is removed and the destination is left as
// it was. The filler's errors are answered unchanged; failures of the other steps are the
// system's text after `lead` ("Failed to export captions: ").
Status replace_destination(const std::filesystem::path& destination, std::string_view lead, const FillFile& fill);
// The whole of `bytes` as the destination's new content; every failure is `lead` and the
// system's text.
Status replace_destination_with(const std::filesystem::path& destination, std::string_view lead,
                                std::string_view bytes);

}  // namespace qv::commands
