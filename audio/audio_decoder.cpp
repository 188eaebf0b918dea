// Decoding of imported audio files with FFmpeg's libraries.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "app/support/os_error.hpp"
#include "audio/audio_import.hpp"
#include "audio/resample.hpp"
#include "audio/wav_file.hpp"

namespace qv {
namespace {

// Containers the import offers. Playlists, concatenation lists and other demuxers that open
// further files or addresses are not among them.
constexpr const char* kFormatWhitelist = "wav,mp3,flac,mov,mp4,m4a,ogg,matroska,webm,caf,aac";

std::string av_error_text(int error) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, buffer, sizeof buffer);
  return buffer;
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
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
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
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

// Receives every frame the decoder has ready. A damaged frame is skipped.
Status receive_frames(AVCodecContext* codec, AVFrame* frame, Decoding& decoding) {
  for (;;) {
    int r = avcodec_receive_frame(codec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok();
    if (r == AVERROR_INVALIDDATA) continue;
    if (r < 0) return fail("Could not decode audio: " + av_error_text(r));
    Status taken = decoding.take_frame(frame);
    av_frame_unref(frame);
    if (!taken) return taken;
  }
}

}  // namespace

Result<DecodedAudioSummary> decode_audio_file(const std::filesystem::path& path,
                                              const std::function<Status(std::span<const float>)>& out) {
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Could not open audio file: " + last_os_error_text());
    char probe;
    if (::read(fd, &probe, 1) < 0) {
      std::string e = last_os_error_text();
      ::close(fd);
      return fail("Could not open audio file: " + e);
    }
    ::close(fd);
  }
  av_log_set_level(AV_LOG_ERROR);

  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
  AVFormatContext* raw_format = nullptr;
  std::string url = "file:" + std::filesystem::absolute(path).string();
  int r = avformat_open_input(&raw_format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) return fail("Unsupported or damaged audio file: " + av_error_text(r));
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw_format);
  if ((r = avformat_find_stream_info(format.get(), nullptr)) < 0) {
    return fail("Unsupported or damaged audio file: " + av_error_text(r));
  }
  int stream_index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) return fail(std::string("The file has no audio track"));
  AVStream* stream = format->streams[stream_index];
  if (stream->codecpar->codec_id == AV_CODEC_ID_OPUS) {
    return fail(std::string(
        "Opus audio is not supported yet. Convert this file to WAV, MP3, or FLAC, then import it again."));
  }
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) {
    return fail("Unsupported audio codec: no decoder for " + std::string(avcodec_get_name(stream->codecpar->codec_id)));
  }
  std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(decoder));
  if (!codec) return fail("Unsupported audio codec: " + av_error_text(AVERROR(ENOMEM)));
  if ((r = avcodec_parameters_to_context(codec.get(), stream->codecpar)) < 0 ||
      (r = avcodec_open2(codec.get(), decoder, nullptr)) < 0) {
    return fail("Unsupported audio codec: " + av_error_text(r));
  }
  // Other tracks are never read.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) format->streams[i]->discard = AVDISCARD_ALL;
  }

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  Decoding decoding(out);
  for (;;) {
    r = av_read_frame(format.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      if (r == AVERROR_INVALIDDATA) continue;
      return fail("Could not read audio file: " + av_error_text(r));
    }
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    r = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (r == AVERROR_INVALIDDATA) continue;  // damaged data in this packet
    if (r < 0 && r != AVERROR(EAGAIN)) return fail("Could not decode audio: " + av_error_text(r));
    if (auto s = receive_frames(codec.get(), frame.get(), decoding); !s) return std::unexpected(s.error());
  }
  // The decoder's last frames.
  avcodec_send_packet(codec.get(), nullptr);
  if (auto s = receive_frames(codec.get(), frame.get(), decoding); !s) return std::unexpected(s.error());
  if (!decoding.any_samples()) return fail(std::string("The audio file contains no decodable samples"));
  if (auto s = decoding.finish(); !s) return std::unexpected(s.error());
  return decoding.summary();
}

Result<DecodedAudioSummary> decode_audio_file_to_wav(const std::filesystem::path& path,
                                                     const std::filesystem::path& wav_path) {
  std::optional<WavWriter> writer;
  std::vector<std::int16_t> pcm;
  std::string writer_error;
  auto out = [&](std::span<const float> samples) -> Status {
    if (!writer) {
      auto created = WavWriter::create(wav_path, kSpeechRate);
      if (!created) {
        writer_error = created.error();
        return fail(created.error());
      }
      writer.emplace(std::move(*created));
    }
    pcm.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) pcm[i] = float_to_pcm16(samples[i]);
    auto written = writer->write_samples(pcm.data(), pcm.size());
    if (!written) writer_error = written.error();
    return written;
  };
  auto decoded = decode_audio_file(path, out);
  if (!decoded) return decoded;
  if (!writer) {
    auto created = WavWriter::create(wav_path, kSpeechRate);
    if (!created) return fail(created.error());
    writer.emplace(std::move(*created));
  }
  if (auto s = writer->finalize(); !s) return fail(s.error());
  return decoded;
}

}  // namespace qv
