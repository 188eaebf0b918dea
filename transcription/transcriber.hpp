#pragma once
// The transcriber: the configured model folder, the engine kind and the loaded model or none.
#include <string>

namespace qv {

enum class EngineKind { Parakeet, Moonshine };

class Transcriber {
 public:
  Transcriber() = default;
  Transcriber(std::string model_path, EngineKind engine) : model_path_(std::move(model_path)), engine_(engine) {}

  const std::string& model_path() const { return model_path_; }
  EngineKind engine() const { return engine_; }

 private:
  std::string model_path_;
  EngineKind engine_ = EngineKind::Parakeet;
};

}  // namespace qv
