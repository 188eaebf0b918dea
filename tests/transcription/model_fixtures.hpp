#pragma once
// Small generated speech models (make_models.py) and helpers that script their outputs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transcription/memory_check.hpp"

namespace qv::test {

// The folder of generated models, made once per build (or once per process without a build
// folder) and shared by the test programs.
const std::filesystem::path& generated_models();

// Copies a generated model folder into `into` and returns the copy.
std::filesystem::path copy_model_folder(const std::string& name, const std::filesystem::path& into);

// The generated Parakeet-like models: V tokens, frames of D samples (V + 1 rows of V + 5
// values: the logits by previous token, then the weights of the state bonus).
inline constexpr int kVocab = 8;
inline constexpr int kRow = kVocab + 5;
inline constexpr int kFrame = (kVocab + 1) * kRow;
// Their vocabulary: <unk>, ▁Hello, ▁world, ▁,, ▁a, b, <tab>c, <blk>.
inline constexpr int kBlank = 7;

struct TdtFrame {
  std::vector<float> values = std::vector<float>(kFrame, 0.0f);
  // After `previous` (the blank before any emission) choose `token` with `duration`.
  TdtFrame& after(int previous, int token, int duration, float score = 1.0f);
  // The same choice whatever the previous token.
  TdtFrame& always(int token, int duration);
  float& logit(int previous, int index) { return values[previous * kRow + index]; }
  float& weight(int index) { return values[kVocab * kRow + index]; }
};
std::vector<float> tdt_audio(const std::vector<TdtFrame>& frames);

// A memory source with fixed figures, or one whose available memory drops after `good_reads`.
MemorySource fixed_memory(std::uint64_t total, std::uint64_t available);
MemorySource memory_dropping_after(int good_reads);

inline constexpr std::uint64_t kGiB = 1ull << 30;

}  // namespace qv::test
