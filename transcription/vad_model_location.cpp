// Where the voice-activity model is looked for. Kept apart from the detector itself, which
// needs nothing of the program's folders.
#include "app/data_folders.hpp"
#include "app/support/xdg.hpp"
#include "transcription/live_transcription.hpp"
#include "transcription/voice_activity.hpp"

namespace qv {

std::filesystem::path find_vad_model() { return find_vad_model(xdg::program_dir(), models_dir()); }

LiveSegmenter LiveSegmenter::create() { return create_with_model(find_vad_model()); }

SegmenterFactory default_segmenter_factory() {
  return [] { return LiveSegmenter::create(); };
}

LiveTranscription start_live_transcription(ShellPort& shell, std::shared_ptr<Guarded<Transcriber>> transcriber_slot,
                                           LiveSamples live_samples) {
  return start_live_transcription(shell, std::move(transcriber_slot), std::move(live_samples),
                                  default_segmenter_factory());
}

}  // namespace qv
