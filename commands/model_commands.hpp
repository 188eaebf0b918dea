#pragma once
// Commands of the model catalogue, model downloads, the retired speaker-detection download and
// the update checker.
#include "commands/dispatcher.hpp"
#include "models/model_download.hpp"

namespace qv::commands {

inline constexpr std::string_view kSpeakerDetectionId = "speaker-detection";
inline constexpr std::string_view kSpeakerLabelingRetiredText =
    "Automatic speaker labeling and local AI notes are no longer available";

// What a download started by the page uses: the models folder, the shared registry, the
// process's download sources and progress events to the window `main`.
ModelDownloadContext page_download_context(AppState& state, ShellPort& shell);

void register_model_commands(CommandTable& table);

}  // namespace qv::commands
