#pragma once
// The Parakeet vocabulary file `vocab.txt`: one token a line, the piece, one blank, the decimal
// id; the piece uses U+2581 where a word begins.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/engine_error.hpp"

namespace qv {

// Ids above this are refused as invalid data rather than allocated.
inline constexpr std::uint64_t kMaxVocabularyId = 1'000'000;

struct Vocabulary {
  std::vector<std::string> pieces;  // by id; word-start markers already replaced by a blank
  std::optional<std::int32_t> blank_id;
};

// Every U+2581 replaced by one blank.
std::string replace_word_marker(std::string_view piece);

std::expected<Vocabulary, IoError> load_vocabulary(const std::filesystem::path& path);

}  // namespace qv
