#pragma once
// ONNX Runtime sessions of the speech models: picking a model file's variant, opening a session
// with the fixed options, and the tensor helpers the engines share. Includes the runtime's
// headers: only the engine sources include this file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The runtime is opened at run time (load_onnx_runtime), so its interface table is set by hand.
#ifndef ORT_API_MANUAL_INIT
#define ORT_API_MANUAL_INIT
#endif
#include <onnxruntime_cxx_api.h>

#include "app/support/result.hpp"
#include "transcription/engine_error.hpp"

namespace qv {

enum class Quantization : std::uint8_t { Plain = 0, Fp16 = 1, Int8 = 2 };

// folder/stem.onnx for Plain; otherwise folder/stem.<q>.onnx when it exists, else (with a
// warning) folder/stem.onnx.
std::filesystem::path resolve_model_file(const std::filesystem::path& folder, std::string_view stem,
                                         Quantization quantization);

// One declared input or output of a session.
struct ValueDecl {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;  // -1 for a dynamic dimension
  std::string type_text;           // readable form for the logs
};

struct ModelSession {
  Ort::Session session{nullptr};
  std::vector<ValueDecl> inputs;
  std::vector<ValueDecl> outputs;

  const ValueDecl* input(std::string_view name) const;
  bool has_input(std::string_view name) const { return input(name) != nullptr; }
  // The declared output names, for a run that asks for every output.
  std::vector<const char*> output_names() const;
};

// Loads the ONNX Runtime library the first time it is asked for; later calls give the first
// answer. The program does not link the runtime: it is opened here, so a start that never
// transcribes never pays for loading it, and a missing library fails the model operations
// with this error instead of the launch. Every `Ort::` object is made after a successful load.
// The runtime's own telemetry is off in every process that links this file (see
// model_session.cpp): no device id, no event queue, nothing sent.
Status load_onnx_runtime();

// The process's runtime environment, created on first use (after load_onnx_runtime).
Ort::Env& ort_env();
const Ort::MemoryInfo& cpu_memory();

// An error of the runtime, as the engine reports it.
EngineError runtime_error(const Ort::Exception& e);

std::expected<ModelSession, EngineError> create_session(const std::filesystem::path& path);

// The outputs of one run, looked up by name.
struct RunOutputs {
  std::vector<const char*> names;
  std::vector<Ort::Value> values;
  Ort::Value* find(std::string_view name);
};

// Runs a session with named inputs and every declared output. Runtime errors become Inference.
std::expected<RunOutputs, EngineError> run_session(ModelSession& model, const Ort::RunOptions& options,
                                                   std::span<const char* const> input_names,
                                                   std::span<Ort::Value> inputs);

// The element count and shape of a tensor value; the element type must be `expected`, else the
// extraction error.
std::expected<std::vector<std::int64_t>, EngineError> tensor_shape(const Ort::Value& value,
                                                                   ONNXTensorElementDataType expected);
std::int64_t element_count(std::span<const std::int64_t> shape);

template <class T>
Ort::Value tensor_over(std::span<T> data, std::span<const std::int64_t> shape) {
  return Ort::Value::CreateTensor<T>(cpu_memory(), data.data(), data.size(), shape.data(), shape.size());
}

}  // namespace qv
