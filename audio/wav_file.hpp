#pragma once
// Our own WAV files: the canonical 44-byte RIFF/WAVE header followed by little-endian integer
// samples. The writer keeps the two size fields current on request (header flush) and at the
// end; the reader walks the chunks to find "fmt " and "data".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

// The largest data size whose RIFF size (data + 36) still fits in 32 bits.
inline constexpr std::uint64_t kMaxWavDataBytes = 0xFFFFFFDBull;

class WavWriter {
 public:
  // Creates (or truncates) the file and writes the header of an empty file.
  // `max_data_bytes` is the format's limit unless a smaller one is asked for.
  static Result<WavWriter> create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                  std::uint16_t channels = 1, std::uint16_t bits = 16,
                                  std::uint64_t max_data_bytes = kMaxWavDataBytes);
  WavWriter() = default;
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();  // closes without finishing (the size fields keep their last written values)

  // Appends one 16-bit sample. Fails with the system's text when the write fails.
  Status write_sample(std::int16_t sample);
  // Appends many samples at once.
  Status write_samples(const std::int16_t* samples, std::size_t count);
  Status write_zeros(std::uint64_t count);
  // Writes out the buffered samples (one write), leaving the size fields as they are.
  Status flush_data() { return write_buffer(); }
  // Writes out the buffer and brings both size fields up to date; the file stays open.
  Status flush_header();
  // flush_header(), then closes the file.
  Status finalize();
  // Best-effort size update and close, for the error paths.
  void close_quietly();
  // When the open file no longer has a name (its folder or the file itself was deleted), makes
  // `path` again (its folders included), copies everything written so far into it from the still
  // open file and goes on writing there. True when it did so, false when the file still has a
  // name. Never replaces something that already stands at `path`.
  Result<bool> restore_name(const std::filesystem::path& path);

  // Bytes of sample data written so far (buffered bytes included).
  std::uint64_t data_bytes() const { return data_bytes_; }
  // How many more samples fit below the size limit of the format.
  std::uint64_t samples_left() const;
  bool is_open() const { return file_ != nullptr; }

 private:
  Status write_buffer();

  std::FILE* file_ = nullptr;
  std::vector<unsigned char> buffer_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t max_data_bytes_ = kMaxWavDataBytes;
  std::uint16_t block_align_ = 2;
};

// Converts a float sample to the 16-bit value stored in our files: clamp to [-1, 1], times
// 32767, truncated toward zero; NaN becomes 0.
inline std::int16_t float_to_pcm16(float x) {
  if (x != x) return 0;
  float clamped = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  clamped = std::clamp(clamped, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(static_cast<int>(clamped));  // the conversion truncates toward zero
}

struct WavFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
};

class WavReader {
 public:
  static Result<WavReader> open(const std::filesystem::path& path);
  WavReader() = default;
  WavReader(WavReader&& other) noexcept;
  WavReader& operator=(WavReader&& other) noexcept;
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  ~WavReader();

  const WavFormat& format() const { return format_; }
  std::uint32_t sample_rate() const { return format_.sample_rate; }
  std::uint16_t channels() const { return format_.channels; }
  // Samples (over all channels) the data chunk declares.
  std::uint64_t sample_count() const;
  // The next 16-bit sample; nullopt at the end of the data; an error for a short read or a
  // file that does not hold 16-bit integer samples.
  Result<std::optional<std::int16_t>> next_sample();
  // Up to n further samples into `out`; fewer at the end of the data. Same errors as next_sample.
  Result<std::size_t> read_samples(std::int16_t* out, std::size_t n);
  // Moves to sample `index` of the data (counted over all channels); at or past the end of the
  // data nothing more is read.
  Status seek_to_sample(std::uint64_t index);

 private:
  Status fill();

  std::FILE* file_ = nullptr;
  WavFormat format_;
  std::uint64_t data_left_ = 0;  // bytes of the data chunk not yet read
  std::uint64_t data_offset_ = 0, data_bytes_ = 0;  // where the data chunk's bytes start, and how many it declares
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
};

// True when the file exists, holds at least 44 bytes, opens and its header parses.
bool is_readable_wav(const std::filesystem::path& path);
// The next sample divided by 32767.
Result<std::optional<float>> decode_wav_sample(WavReader& reader);
// float_to_pcm16 of every sample, several at a time.
void floats_to_pcm16(const float* in, std::size_t n, std::int16_t* out);
// Up to n further samples as floats; fewer (or none) at the end of the file.
Result<std::vector<float>> read_track_chunk(WavReader& reader, std::size_t n);
// The same into a caller's buffer (replacing its contents), so that a long read reuses memory.
Status read_track_chunk_into(WavReader& reader, std::size_t n, std::vector<float>& out);
// Samples divided by 32767, as the readers convert them.
void pcm16_to_float(const std::int16_t* in, std::size_t n, float* out);

}  // namespace qv
