/*
 * Runs a worker thread that repeatedly empties the shared sample buffer, cuts the samples into
 * phrases, transcribes them one by one and emits each result to the shell. The handle and the
 * worker share the stop flag, busy flag, texts and failure through shared pointers, so the handle
 * can be moved while the worker runs. After a stop is seen, the worker flushes the segmenter,
 * finishes the phrases it has and returns. Texts and failure have no lock of their own, so they
 * may be read only after the join.
 */
#include "transcription/live_transcription.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "app/support/text.hpp"

namespace qv {
namespace {

constexpr std::string_view kTarget = "quorvane::streaming";

}  // namespace

void append_live_samples(Guarded<std::vector<float>>& buffer, std::span<const float> samples) {
  auto lock = buffer.lock();
  lock->insert(lock->end(), samples.begin(), samples.end());
}

LiveTranscription::~LiveTranscription() {
  // Destroying a joinable std::thread ends the process, so a running worker is stopped first. A
  // moved-from handle is not joinable and skips this, which matters because its stop_ pointer is
  // null.
  if (thread_.joinable()) stop_and_join();
}

std::vector<std::string> LiveTranscription::stop_and_join() {
  stop_->store(true);
  // The join must come before texts_ is read, since the worker assigns the list just before it
  // ends. A second call skips the join and returns the same list; after an abnormal end the list
  // is empty.
  if (thread_.joinable()) thread_.join();
  return texts_ ? *texts_ : std::vector<std::string>{};
}

LiveTranscription start_live_transcription(ShellPort& shell, std::shared_ptr<Guarded<Transcriber>> transcriber_slot,
                                           LiveSamples live_samples, SegmenterFactory make_segmenter) {
  LiveTranscription handle;
  try {
    // The shell is captured by reference and must outlive the worker. The shared pointers are
    // copied, so what they point to stays alive with the thread.
    handle.thread_ = std::thread([&shell, transcriber_slot, live_samples, stop = handle.stop_, busy = handle.busy_,
                                  texts = handle.texts_, failure = handle.failure_,
                                  make_segmenter = std::move(make_segmenter)]() {
      // An unexpected failure ends the worker, never the process; the stop reports it.
      try {
        *texts = run_live_transcription(shell, *transcriber_slot, *live_samples, *stop, *busy, make_segmenter());
      } catch (const std::exception& e) {
        *failure = e.what();
      } catch (...) {
        *failure = "unknown failure";
      }
      // An exception inside a phrase skips the reset in transcribe_phrase, so the flag is cleared
      // here for normal and abnormal ends alike.
      busy->store(false);
    });
  } catch (const std::system_error& e) {
    // The recording goes on without live text; the handle has no worker to stop.
    log::error(kTarget, "Could not start the live transcription worker: {}", os_error_text(e.code()));
  }
  return handle;
}

std::vector<std::string> run_live_transcription(ShellPort& shell, Guarded<Transcriber>& transcriber_slot,
                                                Guarded<std::vector<float>>& live_samples, const std::atomic<bool>& stop,
                                                std::atomic<bool>& busy, LiveSegmenter segmenter) {
  log::info(kTarget, "Meeting live transcription worker started (VAD speech segments)");
  std::vector<std::string> texts;
  std::uint64_t sequence = 0;

  auto transcribe_phrase = [&](const Phrase& phrase) {
    // Raised before the lock is taken, so waiting for the transcriber and loading the model count
    // as busy too.
    busy.store(true);
    std::optional<std::string> failure;
    std::string text;
    {
      // The lock covers one phrase and is released before anything is logged or emitted, so other
      // users of the transcriber can get in between phrases.
      auto transcriber = transcriber_slot.lock();
      if (!transcriber->is_loaded()) {
        // Tried again for each phrase while the model is not loaded, so one failed load costs only
        // that phrase.
        if (auto loaded = transcriber->ensure_loaded(false); !loaded) {
          failure = "Could not load the transcription model: " + loaded.error();
        }
      }
      if (!failure) {
        auto result = transcriber->transcribe(phrase.samples);
        if (result) {
          text = *result;
        } else {
          failure = result.error();
        }
      }
    }
    if (failure) {
      log::error(kTarget, "Meeting live segment transcription failed: {}", *failure);
      (void)shell.emit_all("meeting-live-transcription-error", json::to_compact(json::Json(*failure)));
    } else {
      std::string trimmed(text::trim(text));
      // Blank text is neither announced nor numbered: for "hello", a blank and "bye", the two
      // texts get sequence numbers 1 and 2.
      if (!trimmed.empty()) {
        ++sequence;
        log::info(kTarget, "Meeting live segment {} completed ({:.1f}s-{:.1f}s, {} chars)", sequence, phrase.start_seconds,
                  phrase.end_seconds, text::char_count(trimmed));
        json::Json payload = {{"sequenceId", sequence},
                              {"startSeconds", json::number(phrase.start_seconds)},
                              {"endSeconds", json::number(phrase.end_seconds)},
                              {"text", trimmed}};
        (void)shell.emit_all("meeting-live-transcript", json::to_compact(payload));
        texts.push_back(std::move(trimmed));
      }
    }
    busy.store(false);
  };

  for (;;) {
    std::vector<float> taken;
    {
      auto buffer = live_samples.lock();
      // Swapping with an empty vector takes all samples without copying, so the audio side is kept
      // waiting only briefly.
      taken.swap(*buffer);
    }
    std::vector<Phrase> phrases = segmenter.push_samples(taken);
    // The flag is read once per cycle and decides both the flush and the exit. A second read at
    // the exit could see a newer stop and leave without flushing the last phrase.
    const bool stopping = stop.load();
    if (stopping) {
      if (auto last = segmenter.flush()) phrases.push_back(std::move(*last));
    }
    for (const auto& phrase : phrases) transcribe_phrase(phrase);
    if (stopping) break;
    std::this_thread::sleep_for(LIVE_POLL_INTERVAL);
  }
  log::info(kTarget, "Meeting live transcription worker stopped with {} segments", texts.size());
  return texts;
}

}  // namespace qv
