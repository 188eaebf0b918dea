/*
 * Turns audio samples into token ids and token ids into text. The encoder runs once, and its
 * hidden states feed a greedy loop that runs the decoder one token at a time, passing the
 * attention cache from each step to the next. Tensors are views over vectors owned by generate, so
 * those vectors must stay alive and unmoved during a run. Detokenizing is a separate step that
 * reads only the loaded tables.
 */
#include "transcription/moonshine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "app/support/text.hpp"
#include "transcription/vocabulary.hpp"

namespace qv {
namespace {

using Unexpected = std::unexpected<EngineError>;

// An owned copy of a float tensor, kept so that it outlives the run that produced it and can back
// an input of the next one.
struct CacheEntry {
  std::vector<float> values;
  std::vector<std::int64_t> shape;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<CacheEntry, EngineError> owned_floats(const Ort::Value& value) {
  auto shape = tensor_shape(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!shape) return Unexpected(shape.error());
  CacheEntry entry;
  const float* data = value.GetTensorData<float>();
  entry.values.assign(data, data + element_count(*shape));
  entry.shape = std::move(*shape);
  return entry;
}

}  // namespace

std::uint64_t MoonshineModel::max_length_for(std::size_t sample_count) const {
  float rate = MOONSHINE_TOKENS_PER_SECOND[std::min<std::size_t>(variant, MOONSHINE_TOKENS_PER_SECOND.size() - 1)];
  // Assumes 16000 samples per second and rounds up. At a rate of 6, for example, 20000 samples are
  // 1.25 s, which gives 7.5 and so a budget of 8.
  float budget = std::ceil(static_cast<float>(sample_count) / 16000.0f * rate);
  // Written as a negation so that NaN also ends here.
  if (!(budget > 0.0f)) return 0;
  // The constant is 2^64; converting a float that large to the integer type would be undefined, so
  // it saturates.
  if (budget >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(budget);
}

std::string MoonshineModel::detokenize(std::span<const std::int64_t> ids) const {
  std::string bytes;
  for (std::int64_t raw : ids) {
    auto id = static_cast<std::uint32_t>(raw);
    if (std::find(special_ids.begin(), special_ids.end(), id) != special_ids.end()) continue;
    auto it = vocabulary.find(id);
    if (it == vocabulary.end()) continue;
    const std::string& piece = it->second;
    // Byte pieces have the form <0xNN> and stand for one raw byte: <0x41> gives 4 * 16 + 1 = 65,
    // the letter A.
    if (piece.size() == 6 && piece.starts_with("<0x") && piece[5] == '>' && hex_value(piece[3]) >= 0 &&
        hex_value(piece[4]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(piece[3]) * 16 + hex_value(piece[4])));
    } else {
      bytes += replace_word_marker(piece);
    }
  }
  // Decoding waits until all bytes are joined, since one character may span several pieces, as
  // <0xC3> and <0xA9> do for é.
  std::string result = text::utf8_lossy(bytes);
  if (!result.empty() && result.front() == ' ') result.erase(0, 1);
  return result;
}

std::expected<std::vector<std::int64_t>, EngineError> MoonshineModel::generate(std::span<const float> samples,
                                                                             std::uint64_t max_length) {
  const std::size_t n = samples.size();
  const float seconds = static_cast<float>(n) / 16000.0f;
  // Both ends are accepted: 1600 samples and 1024000 samples still pass.
  if (seconds < 0.1f || seconds > 64.0f) {
    return Unexpected(EngineError::inference(
        fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", static_cast<double>(seconds))));
  }
  // These sizes shape the cache inputs and their names, so they must match what the decoder
  // declares.
  const int layers = variant >= 7 ? 8 : 6;
  const std::int64_t head_size = variant >= 7 ? 52 : 36;
  const std::int64_t count = static_cast<std::int64_t>(n);
  Ort::RunOptions run_options;

  try {
    // Encoder.
    std::vector<float> input(samples.begin(), samples.end());
    // Declared outside the branch because the encoder tensor points into it and the decoder may
    // use the same mask later.
    std::vector<std::int64_t> mask;
    std::int64_t audio_shape[] = {1, count};
    std::vector<Ort::Value> enc_inputs;
    std::vector<const char*> enc_names = {"input_values"};
    enc_inputs.push_back(tensor_over(std::span<float>(input), audio_shape));
    if (encoder.has_input("attention_mask")) {
      mask.assign(n, 1);
      enc_names.push_back("attention_mask");
      enc_inputs.push_back(tensor_over(std::span<std::int64_t>(mask), audio_shape));
    }
    auto enc = run_session(encoder, run_options, enc_names, enc_inputs);
    if (!enc) return Unexpected(enc.error());
    Ort::Value* hidden_value = enc->find("last_hidden_state");
    if (hidden_value == nullptr) return Unexpected(EngineError::inference("Missing output: last_hidden_state"));
    auto hidden = owned_floats(*hidden_value);
    if (!hidden) return Unexpected(hidden.error());
    // The hidden states were copied above, so the runtime's own outputs can be freed before the
    // decoding loop.
    enc->values.clear();

    // The cache starts empty; the first step runs without it.
    std::vector<std::string> cache_names;
    std::vector<CacheEntry> cache;
    for (int layer = 0; layer < layers; ++layer) {
      for (const char* kind : {"decoder", "encoder"}) {
        for (const char* part : {"key", "value"}) {
          cache_names.push_back(fmt::format("past_key_values.{}.{}.{}", layer, kind, part));
          // The zero in the first axis makes the tensor hold no elements while keeping the other
          // axes well formed.
          cache.push_back(CacheEntry{{}, {0, 8, 1, head_size}});
        }
      }
    }
    const bool pass_mask = decoder.has_input("encoder_attention_mask");
    if (pass_mask && mask.empty()) mask.assign(n, 1);

    std::vector<std::int64_t> tokens = {MOONSHINE_START_TOKEN};
    if (max_length == 0) return tokens;
    std::int64_t next_input = MOONSHINE_START_TOKEN;
    std::optional<std::int64_t> previous;
    std::uint32_t repeats = 0;
    std::uint64_t step = 0;
    float empty_slot = 0.0f;  // a valid address for empty tensors

    // Names and values are matched by position, so this order must equal the push order inside the
    // loop. The name pointers refer to cache_names, which must not change from here on.
    std::vector<const char*> names = {"input_ids", "encoder_hidden_states", "use_cache_branch"};
    if (pass_mask) names.push_back("encoder_attention_mask");
    for (const auto& name : cache_names) names.push_back(name.c_str());
    std::int64_t ids_shape[] = {1, 1};
    std::int64_t flag_shape[] = {1};

    for (;;) {
      std::int64_t ids[1] = {next_input};
      // False only on the first step, when the cache is still empty.
      bool use_cache[1] = {step > 0};
      std::vector<Ort::Value> inputs;
      inputs.reserve(names.size());
      inputs.push_back(tensor_over(std::span<std::int64_t>(ids), ids_shape));
      inputs.push_back(tensor_over(std::span<float>(hidden->values), hidden->shape));
      inputs.push_back(tensor_over(std::span<bool>(use_cache), flag_shape));
      if (pass_mask) inputs.push_back(tensor_over(std::span<std::int64_t>(mask), audio_shape));
      for (auto& entry : cache) {
        std::span<float> data = entry.values.empty() ? std::span<float>(&empty_slot, 0) : std::span<float>(entry.values);
        inputs.push_back(tensor_over(data, entry.shape));
      }
      auto out = run_session(decoder, run_options, names, inputs);
      if (!out) return Unexpected(out.error());

      Ort::Value* logits_value = out->find("logits");
      if (logits_value == nullptr) return Unexpected(EngineError::inference("Missing output: logits"));
      auto shape = tensor_shape(*logits_value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!shape) return Unexpected(shape.error());
      if (shape->size() != 3 || (*shape)[0] < 1 || (*shape)[1] < 1) {
        return Unexpected(EngineError::inference("Logits must have three axes with a batch and a position"));
      }
      const std::int64_t vocab = (*shape)[2];
      // Only the last position predicts the next token. With shape {1, 3, V} the scores start at 2
      // * V.
      const float* scores = logits_value->GetTensorData<float>() + ((*shape)[1] - 1) * vocab;
      std::int64_t token = 0;
      float best = -std::numeric_limits<float>::infinity();
      for (std::int64_t i = 0; i < vocab; ++i) {
        // The strict comparison keeps the lowest id on a tie and passes over NaN; if nothing
        // exceeds minus infinity, token 0 is taken.
        if (scores[i] > best) {
          best = scores[i];
          token = i;
        }
      }

      if (token == MOONSHINE_END_TOKEN) return tokens;
      if (previous && *previous == token) {
        ++repeats;
        // The count includes the current token, which is not appended when the limit is passed.
        // With a limit of 3, the fourth equal token in a row ends decoding and three remain.
        if (repeats > MOONSHINE_MAX_REPEATS) {
          log::warn("voxlatch::decode::greedy", "Greedy decode: token {} repeated {} consecutive times, stopping", token,
                    repeats);
          return tokens;
        }
      } else {
        repeats = 1;
      }
      previous = token;
      tokens.push_back(token);
      next_input = token;

      size_t index = 0;
      for (int layer = 0; layer < layers; ++layer) {
        for (const char* kind : {"decoder", "encoder"}) {
          // Encoder entries depend only on the audio, so they are stored at the first step and
          // reused; decoder entries are replaced at each step.
          bool update = step == 0 || kind[0] == 'd';
          for (const char* part : {"key", "value"}) {
            // Advances even for skipped entries to stay in line with cache_names: layer 1,
            // encoder, value is slot 4 + 2 + 1 = 7.
            size_t slot = index++;
            if (!update) continue;
            Ort::Value* present = out->find(fmt::format("present.{}.{}.{}", layer, kind, part));
            // An output the decoder does not provide leaves the earlier cache entry in place.
            if (present == nullptr) continue;
            auto owned = owned_floats(*present);
            if (!owned) return Unexpected(owned.error());
            cache[slot] = std::move(*owned);
          }
        }
      }
      ++step;
      // Compared after the append, so a full run returns the start token plus max_length generated
      // ones.
      if (step == max_length) return tokens;
    }
  } catch (const Ort::Exception& e) {
    return Unexpected(runtime_error(e));
  } catch (const std::exception& e) {
    return Unexpected(EngineError::inference(e.what()));
  }
}

}  // namespace qv
