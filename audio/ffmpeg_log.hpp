#pragma once
// FFmpeg's own messages (damaged packets, probing trouble) go into the log under
// "quorvane::audio" at the matching level instead of to standard error.

namespace qv {

// Installs the routing; the first call does it, later calls do nothing. Thread-safe.
void route_ffmpeg_log();

}  // namespace qv
