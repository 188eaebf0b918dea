#pragma once
// Sample conversions of the capture side: integer formats to float, interleaved frames to mono,
// block levels, and the text of a file path as stored in the database.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qv {

// x / 32767 (so -32768 becomes -1.0000305).
std::vector<float> i16_to_float(std::span<const std::int16_t> samples);
// (x - 32768) / 32768.
std::vector<float> u16_to_float(std::span<const std::uint16_t> samples);

// Mean of each group of `channels` samples; a shorter last group is averaged over its own size.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

// sqrt(sum of squares / count) in single precision, capped at 1.0. Empty input gives 0.
float block_level(std::span<const float> samples);

// The path's text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

}  // namespace qv
