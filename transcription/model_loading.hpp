#pragma once
// Turning a model folder into a loaded engine.
#include <expected>
#include <filesystem>

#include "transcription/engine_error.hpp"
#include "transcription/moonshine.hpp"
#include "transcription/parakeet.hpp"

namespace qv {

// Encoder, decoder-joint and preprocessor sessions (int8 files when the plain encoder is
// absent) and `vocab.txt`.
std::expected<ParakeetModel, EngineError> load_parakeet_model(const std::filesystem::path& folder);
// Encoder, merged decoder and the vocabulary of `tokenizer.json`.
std::expected<MoonshineModel, EngineError> load_moonshine_model(const std::filesystem::path& folder);

}  // namespace qv
