#pragma once
// Gzip tar archives made at test time (make_archive.py).
#include <filesystem>
#include <string>

#include "app/support/json.hpp"

namespace qv::test {

// Writes the archive of `entries` (see make_archive.py) to `out` and answers its bytes.
std::string make_archive(const std::filesystem::path& out, const json::Json& entries);

}  // namespace qv::test
