#pragma once
// SHA-256 of a file, read as a stream.
#include <filesystem>
#include <string>

#include "app/support/result.hpp"

namespace qv {

// The digest as 64 lower-case hexadecimal digits, or the error of opening or reading the file.
Result<std::string> sha256_hex_of_file(const std::filesystem::path& path);

// True when the file's digest equals `expected`, false when it differs.
Result<bool> sha256_file(const std::filesystem::path& path, const std::string& expected);

}  // namespace qv
