// Decoding of imported audio files with FFmpeg's libraries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "audio/audio_import.hpp"
#include "audio/ffmpeg_library.hpp"
#include "audio/ffmpeg_log.hpp"
#include "audio/resample.hpp"
#include "audio/wav_file.hpp"

namespace qv {
namespace {

// Containers the import offers. Playlists, concatenation lists and other demuxers that open
// further files or addresses are not among them.
constexpr const char* kFormatWhitelist = "wav,mp3,flac,mov,mp4,m4a,ogg,matroska,webm,caf,aac";

std::string av_error_text(int error) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  ffmpeg().av_strerror(error, buffer, sizeof buffer);
  return buffer;
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { ffmpeg().avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { ffmpeg().avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { ffmpeg().av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { ffmpeg().av_frame_free(&f); }
};

// One sample of a decoded frame as a float, the usual way for each sample format.
float sample_at(const AVFrame* frame, int channel, int index, bool planar, int channels) {
  int plane = planar ? channel : 0;
  int at = planar ? index : index * channels + channel;
  const std::uint8_t* data = frame->extended_data[plane];
  switch (static_cast<AVSampleFormat>(frame->format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return (static_cast<float>(data[at]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: {
      std::int16_t v;
      std::memcpy(&v, data + 2 * at, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: {
      std::int32_t v;
      std::memcpy(&v, data + 4 * at, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P: {
      std::int64_t v;
      std::memcpy(&v, data + 8 * at, 8);
      return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: {
      float v;
      std::memcpy(&v, data + 4 * at, 4);
      return v;
    }
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: {
      double v;
      std::memcpy(&v, data + 8 * at, 8);
      return static_cast<float>(v);
    }
    default:
      return 0.0f;
  }
}

class Decoding {
 public:
  explicit Decoding(const std::function<Status(std::span<const float>)>& out) : out_(out) {}

  // A decoded frame: checks its rate, mixes it down over its own channel count (which may differ
  // from the previous frame's, as in MP3 files joined from mono and stereo parts), resamples and
  // hands it on.
  Status take_frame(const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    if (frame->nb_samples <= 0 || channels <= 0) return ok();
    const auto rate = static_cast<std::uint32_t>(frame->sample_rate);
    if (!resampler_) {
      if (rate == 0) return fail(std::string("The audio sample rate is unknown"));
      rate_ = rate;
      resampler_.emplace(rate);
    } else if (rate != rate_) {
      return fail(std::string("Audio sample rate changed mid-file"));
    }
    const bool planar = ffmpeg().av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
    mono_.resize(static_cast<std::size_t>(frame->nb_samples));
    for (int i = 0; i < frame->nb_samples; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += sample_at(frame, c, i, planar, channels);
      mono_[static_cast<std::size_t>(i)] = sum / static_cast<float>(channels);
    }
    any_samples_ = true;
    resampled_.clear();
    resampler_->push(mono_, resampled_);
    return hand_on();
  }

  Status finish() {
    if (!resampler_) return ok();
    resampled_.clear();
    resampler_->finish(resampled_);
    return hand_on();
  }

  bool any_samples() const { return any_samples_; }
  DecodedAudioSummary summary() const { return {rate_, produced_}; }

 private:
  Status hand_on() {
    if (resampled_.empty()) return ok();
    produced_ += resampled_.size();
    return out_(resampled_);
  }

  const std::function<Status(std::span<const float>)>& out_;
  std::optional<StreamingResampler> resampler_;
  std::uint32_t rate_ = 0;
  bool any_samples_ = false;
  std::uint64_t produced_ = 0;
  std::vector<float> mono_, resampled_;
};

// A packet the decoder refuses is damage in that packet (FFmpeg's decoders report it with many
// codes, not only AVERROR_INVALIDDATA): it is skipped. Only a lack of memory ends the decoding at
// once; a decoder that never produces anything again is refused at the end.
bool ends_decoding(int error) { return error == AVERROR(ENOMEM); }

// Packets refused in a row at the end of the file beyond which the file counts as undecodable
// rather than damaged at its end (a few seconds of audio for every codec the import offers).
constexpr int kMaxTrailingFailures = 200;

struct DecodeErrors {
  int in_a_row = 0;
  int last = 0;
  void failed(int error) {
    ++in_a_row;
    last = error;
  }
};

// Receives every frame the decoder has ready.
Status receive_frames(AVCodecContext* codec, AVFrame* frame, Decoding& decoding, DecodeErrors& errors) {
  for (;;) {
    int r = ffmpeg().avcodec_receive_frame(codec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok();
    if (r < 0) {
      if (ends_decoding(r)) return fail("Could not decode audio: " + av_error_text(r));
      errors.failed(r);
      continue;
    }
    errors.in_a_row = 0;
    Status taken = decoding.take_frame(frame);
    ffmpeg().av_frame_unref(frame);
    if (!taken) return taken;
  }
}

// FFmpeg reads the file through this descriptor, which was checked to be a regular file; it
// never opens a path or address itself.
int read_fd(void* opaque, std::uint8_t* buffer, int size) {
  int fd = *static_cast<int*>(opaque);
  for (;;) {
    ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

int refuse_further_files(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

constexpr int kIoBufferBytes = 64 * 1024;

}  // namespace

struct AudioFileDecoder::State {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  int stream_index = -1;

  // The contexts exist only once the libraries are loaded.
  ~State() {
    if (codec) ffmpeg().avcodec_free_context(&codec);
    if (format) ffmpeg().avformat_close_input(&format);  // the I/O context is ours and stays
    if (io) {
      ffmpeg().av_freep(&io->buffer);
      ffmpeg().avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }
};

AudioFileDecoder::AudioFileDecoder() = default;
AudioFileDecoder::AudioFileDecoder(AudioFileDecoder&&) noexcept = default;
AudioFileDecoder& AudioFileDecoder::operator=(AudioFileDecoder&&) noexcept = default;
AudioFileDecoder::~AudioFileDecoder() = default;

Result<AudioFileDecoder> AudioFileDecoder::open(const std::filesystem::path& path) {
  static constexpr std::string_view kNotRegular = "Could not open audio file: only regular files can be imported";
  // Pipes, devices and sockets are refused before they are opened: opening a pipe waits for a
  // writer, and a device such as /dev/zero never ends.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("Could not open audio file: " + last_os_error_text());
  if (S_ISDIR(st.st_mode)) return fail("Could not open audio file: " + os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));

  AudioFileDecoder decoder;
  decoder.state_ = std::make_unique<State>();
  State& s = *decoder.state_;
  // Non-blocking, so that a pipe put in the file's place since the check cannot hold the open.
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s.fd < 0) return fail("Could not open audio file: " + last_os_error_text());
  if (::fstat(s.fd, &st) != 0) return fail("Could not open audio file: " + last_os_error_text());
  if (S_ISDIR(st.st_mode)) return fail("Could not open audio file: " + os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));
  ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
  char first;
  if (::pread(s.fd, &first, 1, 0) < 0) return fail("Could not open audio file: " + last_os_error_text());

  if (auto loaded = load_ffmpeg(); !loaded) return fail("Could not open audio file: " + loaded.error());
  route_ffmpeg_log();
  auto* buffer = static_cast<unsigned char*>(ffmpeg().av_malloc(kIoBufferBytes));
  if (!buffer) return fail("Could not open audio file: " + av_error_text(AVERROR(ENOMEM)));
  s.io = ffmpeg().avio_alloc_context(buffer, kIoBufferBytes, 0, &s.fd, read_fd, nullptr, seek_fd);
  if (!s.io) {
    ffmpeg().av_free(buffer);
    return fail("Could not open audio file: " + av_error_text(AVERROR(ENOMEM)));
  }
  s.format = ffmpeg().avformat_alloc_context();
  if (!s.format) return fail("Could not open audio file: " + av_error_text(AVERROR(ENOMEM)));
  s.format->pb = s.io;
  s.format->io_open = refuse_further_files;

  // The file's name goes along for its extension, which the probe takes as a hint.
  AVDictionary* options = nullptr;
  ffmpeg().av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
  int r = ffmpeg().avformat_open_input(&s.format, path.c_str(), nullptr, &options);
  ffmpeg().av_dict_free(&options);
  if (r < 0) return fail("Unsupported or damaged audio file: " + av_error_text(r));  // format freed
  if ((r = ffmpeg().avformat_find_stream_info(s.format, nullptr)) < 0) {
    return fail("Unsupported or damaged audio file: " + av_error_text(r));
  }
  s.stream_index = ffmpeg().av_find_best_stream(s.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (s.stream_index < 0) return fail(std::string("The file has no audio track"));
  AVStream* stream = s.format->streams[s.stream_index];
  if (stream->codecpar->codec_id == AV_CODEC_ID_OPUS) {
    return fail(std::string(
        "Opus audio is not supported yet. Convert this file to WAV, MP3, or FLAC, then import it again."));
  }
  const AVCodec* codec = ffmpeg().avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) {
    return fail("Unsupported audio codec: no decoder for " +
                std::string(ffmpeg().avcodec_get_name(stream->codecpar->codec_id)));
  }
  s.codec = ffmpeg().avcodec_alloc_context3(codec);
  if (!s.codec) return fail("Unsupported audio codec: " + av_error_text(AVERROR(ENOMEM)));
  if ((r = ffmpeg().avcodec_parameters_to_context(s.codec, stream->codecpar)) < 0 ||
      (r = ffmpeg().avcodec_open2(s.codec, codec, nullptr)) < 0) {
    return fail("Unsupported audio codec: " + av_error_text(r));
  }
  // Other tracks are never read.
  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    if (static_cast<int>(i) != s.stream_index) s.format->streams[i]->discard = AVDISCARD_ALL;
  }
  return decoder;
}

Result<DecodedAudioSummary> AudioFileDecoder::decode(const SampleSink& out) {
  if (!state_) return fail(std::string("Could not decode audio: the file is not open"));
  State& s = *state_;
  std::unique_ptr<AVPacket, PacketFree> packet(ffmpeg().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(ffmpeg().av_frame_alloc());
  if (!packet || !frame) return fail("Could not decode audio: " + av_error_text(AVERROR(ENOMEM)));
  bool enough = false;
  std::function<Status(std::span<const float>)> hand_on = [&](std::span<const float> samples) -> Status {
    if (enough) return ok();
    auto more = out(samples);
    if (!more) return std::unexpected(more.error());
    enough = !*more;
    return ok();
  };
  Decoding decoding(hand_on);
  DecodeErrors errors;
  while (!enough) {
    int r = ffmpeg().av_read_frame(s.format, packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      if (r == AVERROR_INVALIDDATA) continue;
      return fail("Could not read audio file: " + av_error_text(r));
    }
    if (packet->stream_index != s.stream_index) {
      ffmpeg().av_packet_unref(packet.get());
      continue;
    }
    r = ffmpeg().avcodec_send_packet(s.codec, packet.get());
    ffmpeg().av_packet_unref(packet.get());
    if (r < 0 && r != AVERROR(EAGAIN)) {
      if (ends_decoding(r)) return fail("Could not decode audio: " + av_error_text(r));
      errors.failed(r);
      continue;  // damaged data in this packet
    }
    if (auto st = receive_frames(s.codec, frame.get(), decoding, errors); !st) return std::unexpected(st.error());
  }
  if (!enough) {
    // The decoder's last frames.
    ffmpeg().avcodec_send_packet(s.codec, nullptr);
    if (auto st = receive_frames(s.codec, frame.get(), decoding, errors); !st) return std::unexpected(st.error());
  }
  if (errors.in_a_row > 0 && (!decoding.any_samples() || errors.in_a_row > kMaxTrailingFailures)) {
    return fail("Could not decode audio: " + av_error_text(errors.last));
  }
  if (!decoding.any_samples()) return fail(std::string("The audio file contains no decodable samples"));
  if (auto st = decoding.finish(); !st) return std::unexpected(st.error());
  return decoding.summary();
}

Result<DecodedAudioSummary> AudioFileDecoder::decode_to_wav(const std::filesystem::path& wav_path,
                                                            std::uint64_t max_data_bytes) {
  auto created = WavWriter::create(wav_path, kSpeechRate, 1, 16, max_data_bytes);
  if (!created) return fail(created.error());
  WavWriter writer = std::move(*created);
  std::vector<std::int16_t> pcm;
  std::uint64_t written = 0;
  auto out = [&](std::span<const float> samples) -> Result<bool> {
    // Whole samples within the size a WAV header can state; what does not fit is left out.
    const std::uint64_t take = std::min<std::uint64_t>(samples.size(), writer.samples_left());
    pcm.resize(static_cast<std::size_t>(take));
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = float_to_pcm16(samples[i]);
    if (auto st = writer.write_samples(pcm.data(), pcm.size()); !st) return std::unexpected(st.error());
    written += take;
    if (take < samples.size()) {
      log::warn("quorvane::audio", "The imported audio is longer than a WAV file can hold; it ends after {} seconds",
                written / kSpeechRate);
      return false;
    }
    return true;
  };
  auto decoded = decode(out);
  if (!decoded) {
    writer.close_quietly();
    return decoded;
  }
  if (auto st = writer.finalize(); !st) return fail(st.error());
  decoded->samples_16k = written;
  return decoded;
}

Result<DecodedAudioSummary> decode_audio_file_to_wav(const std::filesystem::path& path,
                                                     const std::filesystem::path& wav_path,
                                                     std::uint64_t max_data_bytes) {
  auto decoder = AudioFileDecoder::open(path);
  if (!decoder) return std::unexpected(decoder.error());
  return decoder->decode_to_wav(wav_path, max_data_bytes);
}

}  // namespace qv
