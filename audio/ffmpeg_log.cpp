#include "audio/ffmpeg_log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/support/log.hpp"
#include "audio/ffmpeg_library.hpp"

namespace qv {
namespace {

constexpr const char* kTarget = "quorvane::audio";

// Messages below this FFmpeg level (verbose, debug, trace) are dropped unformatted.
constexpr int kLowestKept = AV_LOG_WARNING;

log::Level level_for(int av_level) {
  if (av_level <= AV_LOG_ERROR) return log::Level::Error;
  if (av_level <= AV_LOG_WARNING) return log::Level::Warn;
  if (av_level <= AV_LOG_INFO) return log::Level::Info;
  if (av_level <= AV_LOG_DEBUG) return log::Level::Debug;
  return log::Level::Trace;
}

// FFmpeg may build one line from several calls; each thread gathers its own until the line ends.
struct PendingLine {
  std::string text;
  int level = AV_LOG_INFO;
};

void forward(void* object, int level_and_colour, const char* format, va_list args) {
  const int av_level = level_and_colour & 0xff;  // the bits above carry a colour hint
  if (av_level > kLowestKept) return;
  thread_local PendingLine pending;
  if (pending.text.empty()) {
    pending.level = av_level;
    // The component that speaks, without its address: "mp3float: Header missing".
    if (object != nullptr) {
      const AVClass* cls = *static_cast<const AVClass* const*>(object);
      if (cls != nullptr && cls->item_name != nullptr) {
        pending.text = cls->item_name(object);
        pending.text += ": ";
      }
    }
  }
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n < 0) return;
  pending.text.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
  if (pending.text.empty() || pending.text.back() != '\n') return;
  while (!pending.text.empty() && (pending.text.back() == '\n' || pending.text.back() == '\r')) pending.text.pop_back();
  log::write(level_for(pending.level), kTarget, std::move(pending.text));
  pending.text.clear();
}

}  // namespace

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    ffmpeg().av_log_set_level(kLowestKept);
    ffmpeg().av_log_set_callback(forward);
  });
}

}  // namespace qv
