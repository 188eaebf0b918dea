#pragma once
// Reading a model's text file (`vocab.txt`, `tokenizer.json`) whole.
#include <expected>
#include <filesystem>
#include <string>

#include "transcription/engine_error.hpp"

namespace qv {

// The file's bytes, or the operating system's error: a missing file, a folder in its place
// (EISDIR from the first read) or a failed read are errors, never an empty text.
std::expected<std::string, IoError> read_model_text_file(const std::filesystem::path& path);

}  // namespace qv
