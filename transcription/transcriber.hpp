#pragma once
// The transcriber: the configured model folder, the engine kind and the loaded model or none.
// One exists per process, shared as `transcriber_slot`; callers hold its lock for a whole load
// or transcription. This header stays free of the runtime's headers.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "app/support/result.hpp"
#include "transcription/memory_check.hpp"

namespace qv {

enum class EngineKind : std::uint8_t { Parakeet = 0, Moonshine = 1 };

class Transcriber {
 public:
  Transcriber();
  Transcriber(std::string model_path, EngineKind engine);
  ~Transcriber();
  Transcriber(Transcriber&&) noexcept;
  Transcriber& operator=(Transcriber&&) noexcept;

  const std::string& model_path() const { return model_path_; }
  EngineKind engine() const { return engine_; }
  bool is_loaded() const { return loaded_ != nullptr; }

  // Points at another model folder and engine; drops the loaded model.
  void configure(std::string model_path, EngineKind engine);

  // Loads the model if none is loaded, after a memory check. `allow_low_memory` skips the
  // recommended-memory test for this attempt; the critical floor always applies.
  Status ensure_loaded(bool allow_low_memory);
  // 16 kHz mono samples to text with the loaded model. Loads nothing.
  Result<std::string> transcribe(std::span<const float> samples);
  // Drops the loaded model, if any.
  void unload();

  // Where memory figures come from (the system's by default).
  void set_memory_source(MemorySource source) { memory_source_ = std::move(source); }

 private:
  struct Loaded;
  void drop_engine();

  std::string model_path_;
  EngineKind engine_ = EngineKind::Parakeet;
  std::unique_ptr<Loaded> loaded_;
  MemorySource memory_source_ = system_memory_source();
};

}  // namespace qv
