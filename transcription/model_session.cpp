#include "transcription/model_session.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/support/log.hpp"

namespace qv {
namespace {

constexpr std::string_view kSessionTarget = "voxlatch::onnx::session";

// ONNX Runtime's Linux release carries a telemetry client that, left on, writes a device id and
// an event queue under ~/.cache/Microsoft, an empty /tmp/mat-debug-<pid>.log, and sends the
// events to its vendor's collector. The library reads this variable when an environment object
// is made (CreateEnv); set later, or switched off only with DisableTelemetryEvents on the
// environment, the client has already started. Any other value than "1" ("0", unset) leaves it on.
constexpr const char* kTelemetrySwitch = "ORT_DISABLE_TELEMETRY";

bool telemetry_switch_set() {
  const char* value = std::getenv(kTelemetrySwitch);
  return value != nullptr && std::string_view(value) == "1";
}

// Runs while the program is loaded, before main and before any thread exists (setenv is not safe
// beside other threads reading the environment). Every program that can open the runtime does it
// through this file, so every one of them gets the switch: the program, the tests, the benchmarks.
__attribute__((constructor)) void switch_runtime_telemetry_off() {
  if (!telemetry_switch_set()) setenv(kTelemetrySwitch, "1", 1);
}

std::string_view element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "u16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "i16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "u32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "u64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bf16";
    default: return "Unknown";
  }
}

ValueDecl describe(const std::string& name, const Ort::TypeInfo& info) {
  ValueDecl decl;
  decl.name = name;
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
    decl.type_text = fmt::format("NonTensor(onnx type {})", static_cast<int>(info.GetONNXType()));
    return decl;
  }
  auto tensor = info.GetTensorTypeAndShapeInfo();
  decl.is_tensor = true;
  decl.element = tensor.GetElementType();
  decl.dims = tensor.GetShape();
  decl.type_text = fmt::format("Tensor {{ ty: {}, shape: [{}] }}", element_name(decl.element), fmt::join(decl.dims, ", "));
  return decl;
}

// The runtime's file: by its soname through the program's run path (next to an installed
// program), next to the executable, then where the build found it.
std::vector<std::string> runtime_candidates() {
  std::vector<std::string> candidates{"libonnxruntime.so.1"};
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back((exe.parent_path() / "libonnxruntime.so.1").string());
    candidates.push_back((exe.parent_path() / "libonnxruntime.so").string());
  }
#ifdef QUORVANE_ORT_LIBRARY
  candidates.emplace_back(QUORVANE_ORT_LIBRARY);
#endif
  return candidates;
}

Status open_runtime() {
  if (!telemetry_switch_set()) {
    // Something in the process took the switch away after the start: set it again before the
    // library can make its environment (once, under the loader's guard).
    log::warn(kSessionTarget, "{} was changed after the start; setting it again", kTelemetrySwitch);
    setenv(kTelemetrySwitch, "1", 1);
  }
  std::string first_error;
  void* handle = nullptr;
  for (const std::string& candidate : runtime_candidates()) {
    handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    const char* error = dlerror();
    if (first_error.empty() && error != nullptr) first_error = error;
  }
  if (handle == nullptr) {
    return fail(fmt::format("The speech recognition runtime (ONNX Runtime) could not be loaded: {}", first_error));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_api_base != nullptr ? get_api_base() : nullptr;
  const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (api == nullptr) {
    dlclose(handle);
    return fail(fmt::format("The speech recognition runtime (ONNX Runtime) is too old: version {} of its interface is "
                            "needed",
                            ORT_API_VERSION));
  }
  Ort::InitApi(api);  // the library stays loaded for the rest of the process
  return ok();
}

}  // namespace

Status load_onnx_runtime() {
  static const Status loaded = open_runtime();
  return loaded;
}

std::filesystem::path resolve_model_file(const std::filesystem::path& folder, std::string_view stem,
                                         Quantization quantization) {
  std::filesystem::path plain = folder / (std::string(stem) + ".onnx");
  if (quantization == Quantization::Plain) return plain;
  std::string_view q = quantization == Quantization::Fp16 ? "fp16" : "int8";
  std::filesystem::path candidate = folder / fmt::format("{}.{}.onnx", stem, q);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
    log::info(kSessionTarget, "Loading {} model: {}", q, candidate.string());
    return candidate;
  }
  log::warn(kSessionTarget, "{} model not found at {}, falling back to {}.onnx", q, candidate.string(), stem);
  return plain;
}

const ValueDecl* ModelSession::input(std::string_view name) const {
  for (const auto& decl : inputs) {
    if (decl.name == name) return &decl;
  }
  return nullptr;
}

std::vector<const char*> ModelSession::output_names() const {
  std::vector<const char*> names;
  names.reserve(outputs.size());
  for (const auto& decl : outputs) names.push_back(decl.name.c_str());
  return names;
}

Ort::Env& ort_env() {
  static Ort::Env* env = [] {
    auto* made = new Ort::Env();  // lives for the whole process
    // The variable above keeps the telemetry client from starting; this also stops the events
    // of this environment, should a release ever read the variable later than CreateEnv.
    try {
      made->DisableTelemetryEvents();
    } catch (const Ort::Exception& e) {
      log::warn(kSessionTarget, "The runtime's telemetry events could not be switched off: {}", e.what());
    }
    return made;
  }();
  return *env;
}

const Ort::MemoryInfo& cpu_memory() {
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

EngineError runtime_error(const Ort::Exception& e) { return EngineError::inference(e.what()); }

std::expected<ModelSession, EngineError> create_session(const std::filesystem::path& path) {
  if (auto loaded = load_onnx_runtime(); !loaded) return std::unexpected(EngineError::inference(loaded.error()));
  try {
    Ort::Env& env = ort_env();
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    options.SetExecutionMode(ORT_PARALLEL);
    try {
      options.DisableCpuMemArena();
    } catch (const Ort::Exception& e) {
      log::debug(kSessionTarget, "CPU memory arena stays on: {}", e.what());
    }
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      return std::unexpected(EngineError::inference(fmt::format("File at `{}` does not exist", path.string())));
    }
    ModelSession model;
    model.session = Ort::Session(env, path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < model.session.GetInputCount(); ++i) {
      auto name = model.session.GetInputNameAllocated(i, allocator);
      model.inputs.push_back(describe(name.get(), model.session.GetInputTypeInfo(i)));
    }
    for (size_t i = 0; i < model.session.GetOutputCount(); ++i) {
      auto name = model.session.GetOutputNameAllocated(i, allocator);
      model.outputs.push_back(describe(name.get(), model.session.GetOutputTypeInfo(i)));
    }
    for (const auto& decl : model.inputs) log::info(kSessionTarget, "Model input: name={}, type={}", decl.name, decl.type_text);
    for (const auto& decl : model.outputs) log::info(kSessionTarget, "Model output: name={}, type={}", decl.name, decl.type_text);
    return model;
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(e));
  } catch (const std::exception& e) {
    return std::unexpected(EngineError::inference(e.what()));
  }
}

Ort::Value* RunOutputs::find(std::string_view name) {
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (name == names[i]) return values[i] ? &values[i] : nullptr;
  }
  return nullptr;
}

std::expected<RunOutputs, EngineError> run_session(ModelSession& model, const Ort::RunOptions& options,
                                                   std::span<const char* const> input_names,
                                                   std::span<Ort::Value> inputs) {
  RunOutputs out;
  out.names = model.output_names();
  try {
    out.values = model.session.Run(options, input_names.data(), inputs.data(), inputs.size(), out.names.data(),
                                   out.names.size());
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(e));
  } catch (const std::exception& e) {
    return std::unexpected(EngineError::inference(e.what()));
  }
  return out;
}

std::expected<std::vector<std::int64_t>, EngineError> tensor_shape(const Ort::Value& value,
                                                                   ONNXTensorElementDataType expected) {
  try {
    if (!value.IsTensor()) return std::unexpected(EngineError::inference("Value is not a tensor"));
    auto info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != expected) {
      return std::unexpected(EngineError::inference(fmt::format(
          "Data type mismatch: was {}, tried to convert to {}", element_name(info.GetElementType()), element_name(expected))));
    }
    return info.GetShape();
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(e));
  }
}

std::int64_t element_count(std::span<const std::int64_t> shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d < 0 ? 0 : d;
  return n;
}

}  // namespace qv
