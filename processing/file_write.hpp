#pragma once
// Writing a whole file in one go: created or truncated, then every byte written. Not atomic:
// for files people read and exports the user asked for.
#include <filesystem>
#include <string_view>

#include "app/support/result.hpp"

namespace qv {

// The error is the system's text ("... (os error N)").
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv
