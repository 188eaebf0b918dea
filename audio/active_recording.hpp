#pragma once
// The recording in progress: its meeting, its two track writers and its captures.
#include <string>

namespace qv {

struct ActiveRecording {
  std::string meeting_id;
};

}  // namespace qv
