#pragma once
// FFmpeg's libraries, opened the first time an audio file is decoded. The program does not
// link them: with their own dependencies they are about sixty shared objects, which every launch
// would otherwise load and bind before the window could open. The functions are reached through
// one table of pointers, resolved by name when the libraries are opened.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

#include "app/support/result.hpp"

namespace qv {

#define QV_FFMPEG_UTIL_FUNCTIONS(X)                                                                              \
  X(av_strerror) X(av_malloc) X(av_free) X(av_freep) X(av_dict_set) X(av_dict_free) X(av_frame_alloc)            \
  X(av_frame_free) X(av_frame_unref) X(av_sample_fmt_is_planar) X(av_log_set_level) X(av_log_set_callback)
#define QV_FFMPEG_CODEC_FUNCTIONS(X)                                                                             \
  X(avcodec_find_decoder) X(avcodec_get_name) X(avcodec_alloc_context3) X(avcodec_free_context)                 \
  X(avcodec_parameters_to_context) X(avcodec_open2) X(avcodec_send_packet) X(avcodec_receive_frame)             \
  X(av_packet_alloc) X(av_packet_free) X(av_packet_unref)
#define QV_FFMPEG_FORMAT_FUNCTIONS(X)                                                                            \
  X(avio_alloc_context) X(avio_context_free) X(avformat_alloc_context) X(avformat_open_input)                   \
  X(avformat_find_stream_info) X(avformat_close_input) X(av_find_best_stream) X(av_read_frame)

struct FfmpegFunctions {
#define QV_FFMPEG_POINTER(name) decltype(&::name) name = nullptr;
  QV_FFMPEG_UTIL_FUNCTIONS(QV_FFMPEG_POINTER)
  QV_FFMPEG_CODEC_FUNCTIONS(QV_FFMPEG_POINTER)
  QV_FFMPEG_FORMAT_FUNCTIONS(QV_FFMPEG_POINTER)
#undef QV_FFMPEG_POINTER
};

// Opens the libraries (the major versions the program was built with) the first time it is
// called; later calls give the first answer. Thread-safe.
Status load_ffmpeg();

// The functions, for use after load_ffmpeg() succeeded.
const FfmpegFunctions& ffmpeg();

}  // namespace qv
