#pragma once
// Writing an export over a file the user chose. The new file is made beside the destination
// under a temporary name and moved over it in one step only once it is complete, so a failed
// export never leaves a damaged or emptied destination behind.
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/support/result.hpp"

namespace qv::commands {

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

// True when `destination` exists and is the same file as `source` (also through links).
bool is_same_file(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace qv::commands
