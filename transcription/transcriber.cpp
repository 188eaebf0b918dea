/*
 * Holds the speech model in memory and runs transcriptions with it, guarding both by checks of the
 * machine's memory. Callers first use ensure_loaded, which checks memory and builds the engine,
 * then transcribe, which works with whatever is loaded and loads nothing itself. The Parakeet path
 * runs beside a watchdog thread that can end the inference when memory runs short; the Moonshine
 * path runs on the calling thread alone. An error recognised as a memory error also drops the
 * model, so another ensure_loaded is needed before the next transcription.
 */
#include "transcription/transcriber.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "app/support/pools.hpp"
#include "app/support/text.hpp"
#include "transcription/model_loading.hpp"

namespace qv {
namespace {

constexpr std::string_view kTarget = "quorvane::transcribe";

// Looks at the entry itself without following a link, so a dangling link counts as present. With
// the error code given, a failed lookup does not throw and counts as absent.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Defined here rather than in the header because the engine types need the runtime's headers.
struct Transcriber::Loaded {
  std::variant<ParakeetModel, MoonshineModel> engine;
};

// The special members are defaulted at this point because destroying or replacing the unique_ptr
// needs the complete Loaded type.
Transcriber::Transcriber() = default;
Transcriber::Transcriber(std::string model_path, EngineKind engine) : model_path_(std::move(model_path)), engine_(engine) {}
Transcriber::~Transcriber() = default;
Transcriber::Transcriber(Transcriber&&) noexcept = default;
Transcriber& Transcriber::operator=(Transcriber&&) noexcept = default;

// The old model goes first, so a loaded engine cannot outlive the path and kind it was loaded for.
void Transcriber::configure(std::string model_path, EngineKind engine) {
  loaded_.reset();
  model_path_ = std::move(model_path);
  engine_ = engine;
}

void Transcriber::drop_engine() {
  log::info(kTarget, "Unloading transcription model to free memory");
  loaded_.reset();
}

void Transcriber::unload() {
  if (loaded_) drop_engine();
}

// The cheap tests come first and the memory check comes before the load, so a refusal leaves
// nothing half allocated.
Status Transcriber::ensure_loaded(bool allow_low_memory) {
  if (loaded_) return ok();
  if (model_path_.empty()) return fail("No model path configured. Download a model first.");
  log::info(kTarget, "Lazy-reloading model from: {}", model_path_);
  const std::filesystem::path folder(model_path_);
  if (!entry_exists(folder)) {
    return fail(fmt::format("The transcription model is missing: {}\nSettings → Transcription shows how to get it; then choose Retranscribe.", model_path_));
  }
  // The presence of encoder-model.onnx selects the larger FP32 recommendation; without it the INT8
  // figure is used.
  const std::uint64_t recommended =
      entry_exists(folder / "encoder-model.onnx") ? RECOMMENDED_MEMORY_FP32 : RECOMMENDED_MEMORY_INT8;
  MemoryReading reading(memory_source_);
  auto checked = check_transcription_memory(
      reading, MemoryCheckOptions{.critical_only = false, .allow_low_memory = allow_low_memory, .recommended_bytes = recommended});
  if (!checked) return checked;

  log::info(kTarget, "Loading {} model from: {}", engine_ == EngineKind::Moonshine ? "moonshine" : "parakeet", model_path_);
  auto start = std::chrono::steady_clock::now();
  // Built in a local and moved into loaded_ only after success, so a failed load leaves is_loaded
  // false and can be tried again.
  auto loaded = std::make_unique<Loaded>();
  if (engine_ == EngineKind::Parakeet) {
    auto model = load_parakeet_model(folder);
    if (!model) return fail("Failed to load Parakeet model: " + model.error().diagnostic());
    loaded->engine = std::move(*model);
  } else {
    auto model = load_moonshine_model(folder);
    if (!model) return fail("Failed to load Moonshine model: " + model.error().diagnostic());
    loaded->engine = std::move(*model);
  }
  log::info(kTarget, "Model loaded in {:.1f}s", seconds_since(start));
  loaded_ = std::move(loaded);
  return ok();
}

Result<std::string> Transcriber::transcribe(std::span<const float> samples) {
  // Empty input gives empty text even when no model is loaded, because this test comes first.
  if (samples.empty()) return std::string();
  if (!loaded_) return fail("No model loaded. Run the download script first.");
  log::info(kTarget, "Transcribing {} samples ({:.1f}s of audio)...", samples.size(),
            static_cast<double>(samples.size()) / 16000.0);
  auto start = std::chrono::steady_clock::now();

  Result<std::string> result;
  if (auto* parakeet = std::get_if<ParakeetModel>(&loaded_->engine)) {
    const std::string prefix = "Parakeet transcription failed: inference error: ";
    // The lambda turns its early returns into result, so these failures also reach the
    // memory-error handling at the end.
    result = [&]() -> Result<std::string> {
      MemoryReading reading(memory_source_);
      if (auto checked = check_transcription_memory(reading, MemoryCheckOptions{.critical_only = true}); !checked) {
        return fail(prefix + checked.error());
      }
      std::unique_ptr<Ort::RunOptions> options;
      try {
        options = std::make_unique<Ort::RunOptions>();
      } catch (const Ort::Exception& e) {
        return fail(prefix + e.what());
      }
      MemoryStopReason stop_reason;
      StopChannel stop;
      // Runs on the watchdog thread. SetTerminate asks runs using these options to stop; an
      // exception is turned into text because one leaving a thread function would end the process.
      auto terminate = [&options]() -> std::optional<std::string> {
        try {
          options->SetTerminate();
          return std::nullopt;
        } catch (const Ort::Exception& e) {
          return std::string(e.what());
        }
      };
      std::thread watchdog;
      try {
        // The thread refers to stop, terminate and stop_reason, and through terminate to options,
        // all locals of this lambda. It must therefore be joined before they go out of scope; the
        // reading is its own copy.
        watchdog = std::thread([&stop, &terminate, &stop_reason, reading]() mutable {
          set_current_thread_name("transcription-memory");
          watch_transcription_memory(stop, std::move(reading), terminate, stop_reason, MEMORY_POLL_INTERVAL);
        });
      } catch (const std::system_error& e) {
        return fail(prefix + "Could not monitor transcription memory: " + os_error_text(e.code()));
      }
      auto inferred = parakeet->transcribe(samples, *options, stop_reason);
      // The stop message has to precede join, which otherwise waits for a watchdog that has not
      // been told to finish.
      stop.send();
      watchdog.join();
      // Tested before the inference result, since an ended run would report a less useful error. A
      // recorded reason wins even if text was produced.
      if (auto reason = stop_reason.get()) return fail(prefix + *reason);
      if (!inferred) return fail("Parakeet transcription failed: " + inferred.error().message());
      return std::move(*inferred);
    }();
  } else {
    auto& moonshine = std::get<MoonshineModel>(loaded_->engine);
    std::uint64_t max_length = moonshine.max_length_for(samples.size());
    log::debug("voxlatch::onnx::moonshine::model", "Transcribing {} samples ({:.2f}s), max_length={}", samples.size(),
               static_cast<double>(static_cast<float>(samples.size()) / 16000.0f), max_length);
    auto ids = moonshine.generate(samples, max_length);
    if (!ids) {
      result = fail("Moonshine transcription failed: " + ids.error().diagnostic());
    } else {
      result = moonshine.detokenize(*ids);
    }
  }

  if (result) {
    log::info(kTarget, "Transcribed in {:.1f}s ({} chars)", seconds_since(start), text::char_count(*result));
    return result;
  }
  // Done last because the engine pointers used above point into loaded_. Other errors keep the
  // model for the next attempt.
  if (is_memory_error(result.error()) && loaded_) drop_engine();
  return result;
}

}  // namespace qv
