/*
 * Opens three FFmpeg libraries at run time and collects their functions in one table of pointers.
 * load_ffmpeg() runs open_all() once and keeps its result, a failure included. ffmpeg() returns
 * the shared table, whose pointers stay null until that load has succeeded.
 */
#include "audio/ffmpeg_library.hpp"

#include <dlfcn.h>

#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

namespace qv {
namespace {

FfmpegFunctions functions;

// The library by its soname; it stays loaded for the rest of the process.
Result<void*> open_library(const char* soname) {
  // RTLD_NOW binds undefined symbols here, so an unmet dependency fails the load instead of a
  // later call during decoding.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return fail(fmt::format("The audio decoding libraries (FFmpeg) could not be loaded: {}",
                            error != nullptr ? error : soname));
  }
  return handle;
}

template <class Pointer>
Status resolve(void* handle, const char* name, Pointer& into) {
  into = reinterpret_cast<Pointer>(dlsym(handle, name));
  if (into == nullptr) {
    return fail(fmt::format("The audio decoding libraries (FFmpeg) could not be loaded: {} is missing", name));
  }
  return ok();
}

Status open_all() {
  // The major version comes from the headers compiled against, so a header major of 59 opens
  // libavutil.so.59 and the struct layouts match.
  auto util = open_library("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
  if (!util) return fail(util.error());
  auto codec = open_library("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR));
  if (!codec) return fail(codec.error());
  auto format = open_library("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR));
  if (!format) return fail(format.error());
  FfmpegFunctions table;
  Status resolved = ok();
// Each listed function becomes one resolve() call; after a failure the rest are skipped, so the
// error names the first missing function.
#define QV_FFMPEG_RESOLVE(handle, name) \
  if (resolved) resolved = resolve(handle, #name, table.name);
#define QV_FFMPEG_UTIL(name) QV_FFMPEG_RESOLVE(*util, name)
#define QV_FFMPEG_CODEC(name) QV_FFMPEG_RESOLVE(*codec, name)
#define QV_FFMPEG_FORMAT(name) QV_FFMPEG_RESOLVE(*format, name)
  QV_FFMPEG_UTIL_FUNCTIONS(QV_FFMPEG_UTIL)
  QV_FFMPEG_CODEC_FUNCTIONS(QV_FFMPEG_CODEC)
  QV_FFMPEG_FORMAT_FUNCTIONS(QV_FFMPEG_FORMAT)
#undef QV_FFMPEG_FORMAT
#undef QV_FFMPEG_CODEC
#undef QV_FFMPEG_UTIL
#undef QV_FFMPEG_RESOLVE
  if (!resolved) return resolved;
  // Copied only when every name was resolved, so a partly filled table is never visible.
  functions = table;
  return ok();
}

}  // namespace

Status load_ffmpeg() {
  static const Status loaded = open_all();
  return loaded;
}

const FfmpegFunctions& ffmpeg() { return functions; }

}  // namespace qv
