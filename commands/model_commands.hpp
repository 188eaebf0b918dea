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

// What list_models adds after the catalogue keys of each entry, so that the page knows before
// any press what it can offer: `download_available` (this build's sources can serve a download
// of the model), `model_folder` (where the installed folder belongs) and `model_files` (what
// that folder holds).
void append_placement_facts(json::Json& entry, std::string_view id, const std::filesystem::path& models_folder,
                            const DownloadSources& sources);

void register_model_commands(CommandTable& table);

}  // namespace qv::commands
