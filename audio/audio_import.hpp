#pragma once
// Turning an audio file into a new meeting: decode (FFmpeg, regular local files and audio
// containers only), mix down to mono, resample to 16 kHz and write meeting.wav as the file is
// read, so the memory used does not grow with the file's length.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "app/support/result.hpp"
#include "audio/wav_file.hpp"
#include "storage/records.hpp"

namespace qv {

struct AppState;
class ShellPort;
class SpeechModel;

struct DecodedAudioSummary {
  std::uint32_t source_rate = 0;
  std::uint64_t samples_16k = 0;
};

// An audio file opened for decoding: checked to be a regular file, its container probed (the
// extension as a hint), its audio track taken and its decoder made. Nothing is decoded yet.
class AudioFileDecoder {
 public:
  // Fails with the import's texts: "Could not open audio file: ...", "Unsupported or damaged
  // audio file: ...", "The file has no audio track", the Opus text, "Unsupported audio codec: ...".
  static Result<AudioFileDecoder> open(const std::filesystem::path& path);
  AudioFileDecoder(AudioFileDecoder&&) noexcept;
  AudioFileDecoder& operator=(AudioFileDecoder&&) noexcept;
  ~AudioFileDecoder();

  // Receives the mono 16 kHz samples piece by piece; answers whether it wants more.
  using SampleSink = std::function<Result<bool>(std::span<const float>)>;
  // Decodes to the end (or until `out` has enough). Damaged packets are skipped.
  Result<DecodedAudioSummary> decode(const SampleSink& out);
  // Decodes into a 16 kHz mono 16-bit WAV file at `wav_path` holding at most `max_data_bytes`
  // of samples; audio beyond that is left out. `samples_16k` counts the samples in the file.
  Result<DecodedAudioSummary> decode_to_wav(const std::filesystem::path& wav_path,
                                            std::uint64_t max_data_bytes = kMaxWavDataBytes);

 private:
  AudioFileDecoder();
  struct State;
  std::unique_ptr<State> state_;
};

// AudioFileDecoder::open, then decode_to_wav.
Result<DecodedAudioSummary> decode_audio_file_to_wav(const std::filesystem::path& path,
                                                     const std::filesystem::path& wav_path,
                                                     std::uint64_t max_data_bytes = kMaxWavDataBytes);

// The blocking body of import_audio_file: the processed meeting, or an error text. Imports take
// turns (AppState::import_turn); a run another meeting holds is waited for, checking every
// `retry_every`. `model` replaces the shared Transcriber (tests).
Result<Meeting> import_audio_worker(AppState& app, ShellPort& shell, const std::filesystem::path& path,
                                    SpeechModel* model = nullptr,
                                    std::chrono::milliseconds retry_every = std::chrono::milliseconds(750));

}  // namespace qv
