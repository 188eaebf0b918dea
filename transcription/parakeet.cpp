/*
 * Turns a block of audio samples into text by chaining three networks: the preprocessor makes
 * features, the encoder turns them into frames, and the decoder-joint network runs step by step
 * over those frames. The decoding loop carries the frame index, the tokens emitted so far and two
 * state arrays from one step to the next. choose_token_and_duration reads a step's scores, and its
 * answer decides both what is emitted and how far the frame index moves. The pieces of the emitted
 * tokens are then joined and passed through clean_whitespace.
 */
#include "transcription/parakeet.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "app/support/text.hpp"

namespace qv {
namespace {

using Unexpected = std::unexpected<EngineError>;

Unexpected inference(std::string text) { return Unexpected(EngineError::inference(std::move(text))); }

// Values and shape travel together because the decoder inputs are built from both; the number of
// values must equal the product of the shape.
struct StateArray {
  std::vector<float> values;
  std::vector<std::int64_t> shape;
};

// Builds the all-zero state for the first decoder step from the shape the model declares. The
// middle axis is set to 1 whatever the model says, as one block is decoded at a time, while the
// outer two must be declared as at least 1. For example, declared axes 2, -1, 640 give the shape
// 2, 1, 640 and 1280 zeros.
std::expected<StateArray, EngineError> initial_state(const ModelSession& decoder, std::string_view name) {
  const ValueDecl* decl = decoder.input(name);
  if (decl == nullptr) return inference(fmt::format("Missing input: {}", name));
  if (!decl->is_tensor || decl->dims.size() != 3 || decl->dims[0] < 1 || decl->dims[2] < 1) {
    return inference(fmt::format("Failed to get tensor shape for {}", name));
  }
  StateArray state;
  state.shape = {decl->dims[0], 1, decl->dims[2]};
  state.values.assign(static_cast<size_t>(decl->dims[0] * decl->dims[2]), 0.0f);
  return state;
}

// A returned state as a three-axis array; `copy` decides whether its values are kept.
Status check_state(const Ort::Value& value, std::vector<std::int64_t>& shape) {
  // The element type and the number of axes are tested before shape is written, so on failure the
  // caller's shape keeps its former content.
  auto got = tensor_shape(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!got) return fail(got.error().text);
  if (got->size() != 3) return fail("ShapeError/IncompatibleShape: incompatible shapes");
  shape = std::move(*got);
  return ok();
}

}  // namespace

// Needs a vocab_size of at least 1 and vocab_size + TDT_DURATION_COUNT scores, as neither is
// tested here; transcribe checks both before it calls. Index 0 is the starting best and the
// defaults in TdtChoice are 0, so the strict comparison keeps the lowest index on a tie.
TdtChoice choose_token_and_duration(std::span<const float> logits, std::size_t vocab_size) {
  TdtChoice choice;
  const float* scores = logits.data();
  float best = scores[0];
  for (std::size_t i = 1; i < vocab_size; ++i) {
    if (scores[i] > best) {
      best = scores[i];
      choice.token = static_cast<std::int32_t>(i);
    }
  }
  // The duration scores follow straight after the token scores. The index itself is the number of
  // frames to move, so the result lies between 0 and 4.
  const float* durations = scores + vocab_size;
  float best_duration = durations[0];
  for (std::size_t i = 1; i < TDT_DURATION_COUNT; ++i) {
    if (durations[i] > best_duration) {
      best_duration = durations[i];
      choice.duration = static_cast<std::int32_t>(i);
    }
  }
  return choice;
}

// Walks the text by code point, so multi-byte characters are copied whole. In "a  b" the first
// blank is followed by another blank and dropped, the second is followed by a word character and
// kept, which gives "a b". In "a ." the blank goes and the result is "a.".
std::string clean_whitespace(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  size_t pos = 0;
  bool first = true;
  while (pos < input.size()) {
    size_t start = pos;
    char32_t c = text::next_char(input, pos);
    bool at_start = first;
    first = false;
    if (!text::is_white_space(c)) {
      out.append(input.substr(start, pos - start));
      continue;
    }
    if (at_start) continue;  // white space at the very start
    // The look-ahead moves a copy of the position, so the following character is still handled by
    // the next turn of the loop. At the end of the input no word follows and the white space is
    // dropped.
    size_t peek = pos;
    bool word_follows = peek < input.size() && text::is_word_char(text::next_char(input, peek));
    if (word_follows) out.push_back(' ');
  }
  return out;
}

std::expected<std::string, EngineError> ParakeetModel::transcribe(std::span<const float> samples,
                                                                  const Ort::RunOptions& options,
                                                                  const MemoryStopReason& stop_reason,
                                                                  ParakeetRunStats* stats) {
  try {
    // Preprocessor: 250 ms of leading silence, then the samples.
    std::vector<float> waveform(PARAKEET_LEADING_PAD_SAMPLES + samples.size(), 0.0f);
    std::copy(samples.begin(), samples.end(), waveform.begin() + PARAKEET_LEADING_PAD_SAMPLES);
    // The length given to the model includes the leading silence: 16000 samples make n 20000.
    std::int64_t n = static_cast<std::int64_t>(waveform.size());
    std::int64_t waveform_shape[] = {1, n};
    std::int64_t lens_shape[] = {1};
    std::int64_t waveform_len[] = {n};
    std::vector<Ort::Value> pre_inputs;
    pre_inputs.push_back(tensor_over(std::span<float>(waveform), waveform_shape));
    pre_inputs.push_back(tensor_over(std::span<std::int64_t>(waveform_len), lens_shape));
    const char* pre_names[] = {"waveforms", "waveforms_lens"};
    auto pre = run_session(preprocessor, options, pre_names, pre_inputs);
    if (!pre) return Unexpected(pre.error());
    Ort::Value* features = pre->find("features");
    if (features == nullptr) return inference("Missing output: features");
    if (auto t = tensor_shape(*features, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT); !t) return Unexpected(t.error());
    Ort::Value* features_lens = pre->find("features_lens");
    if (features_lens == nullptr) return inference("Missing output: features_lens");
    if (auto t = tensor_shape(*features_lens, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64); !t) return Unexpected(t.error());

    // Encoder: the features as they came.
    std::vector<Ort::Value> enc_inputs;
    enc_inputs.push_back(std::move(*features));
    enc_inputs.push_back(std::move(*features_lens));
    const char* enc_names[] = {"audio_signal", "length"};
    auto enc = run_session(encoder, options, enc_names, enc_inputs);
    if (!enc) return Unexpected(enc.error());
    Ort::Value* outputs = enc->find("outputs");
    if (outputs == nullptr) return inference("Missing output: outputs");
    auto out_shape = tensor_shape(*outputs, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!out_shape) return Unexpected(out_shape.error());
    Ort::Value* encoded_lengths = enc->find("encoded_lengths");
    if (encoded_lengths == nullptr) return inference("Missing output: encoded_lengths");
    auto len_shape = tensor_shape(*encoded_lengths, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!len_shape) return Unexpected(len_shape.error());
    if (out_shape->size() != 3) return inference("ShapeError/IncompatibleShape: incompatible shapes");

    // [1, D, T] -> [T, D] of batch 0, contiguous.
    const std::int64_t width = (*out_shape)[1];
    // An empty batch has no row to read, so it counts as zero frames and the loop below reads
    // nothing.
    const std::int64_t frames_out = (*out_shape)[0] > 0 ? (*out_shape)[2] : 0;
    std::vector<float> frames(static_cast<size_t>(std::max<std::int64_t>(0, width * frames_out)));
    {
      const float* src = outputs->GetTensorData<float>();
      for (std::int64_t d = 0; d < width; ++d) {
        const float* row = src + d * frames_out;
        // Each decoder step needs one frame as a contiguous run, while the encoder stores one
        // feature over all frames. With width 2 and 3 frames, the value for d = 1, t = 0 moves
        // from src[3] to frames[1].
        for (std::int64_t t = 0; t < frames_out; ++t) frames[static_cast<size_t>(t * width + d)] = row[t];
      }
    }
    // Frames to decode, never more than the encoder really returned.
    std::int64_t frame_count = 0;
    // The length tensor may hold no elements; the count then stays 0, the loop is skipped and the
    // text is empty.
    if (element_count(*len_shape) > 0) frame_count = encoded_lengths->GetTensorData<std::int64_t>()[0];
    frame_count = std::clamp<std::int64_t>(frame_count, 0, frames_out);
    // Frames and length are copied out by now, so the encoder results can be released before the
    // long decoding loop. The outputs and encoded_lengths pointers must not be used from here on.
    enc->values.clear();

    auto state1 = initial_state(decoder_joint, "input_states_1");
    if (!state1) return Unexpected(state1.error());
    auto state2 = initial_state(decoder_joint, "input_states_2");
    if (!state2) return Unexpected(state2.error());

    const char* dec_names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
    std::vector<float> frame(static_cast<size_t>(width));
    std::int64_t frame_shape[] = {1, width, 1};
    std::int32_t target[1] = {blank_id};
    std::int64_t target_shape[] = {1, 1};
    std::int32_t target_length[1] = {1};
    std::int64_t target_length_shape[] = {1};
    std::vector<std::int32_t> emitted;
    std::vector<std::int64_t> shape1, shape2;
    const size_t logit_count = vocab_size + TDT_DURATION_COUNT;

    std::int64_t t = 0;
    size_t symbols = 0;
    if (stats) *stats = ParakeetRunStats{0, static_cast<std::size_t>(frame_count)};
    while (t < frame_count) {
      // Tested before the step's work, so a stop request ends decoding with its own reason rather
      // than with whatever error an ended run would give.
      if (auto reason = stop_reason.get()) return inference(std::move(*reason));
      if (stats) ++stats->decoder_steps;
      std::memcpy(frame.data(), frames.data() + t * width, frame.size() * sizeof(float));
      // The decoder is fed the last emitted token, or the blank before there is one. A blank
      // result is not put in emitted, so it does not replace the previous token here.
      target[0] = emitted.empty() ? blank_id : emitted.back();
      Ort::Value inputs[5] = {
          tensor_over(std::span<float>(frame), frame_shape),
          tensor_over(std::span<std::int32_t>(target), target_shape),
          tensor_over(std::span<std::int32_t>(target_length), target_length_shape),
          tensor_over(std::span<float>(state1->values), state1->shape),
          tensor_over(std::span<float>(state2->values), state2->shape),
      };
      auto step = run_session(decoder_joint, options, dec_names, inputs);
      if (!step) return Unexpected(step.error());
      Ort::Value* logits_value = step->find("outputs");
      if (logits_value == nullptr) return inference("Missing output: outputs");
      Ort::Value* out1 = step->find("output_states_1");
      if (out1 == nullptr) return inference("Missing output: output_states_1");
      Ort::Value* out2 = step->find("output_states_2");
      if (out2 == nullptr) return inference("Missing output: output_states_2");
      auto logits_shape = tensor_shape(*logits_value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!logits_shape) return Unexpected(logits_shape.error());
      // Both state shapes are tested even when the step yields a blank and the states are then
      // dropped, so a malformed output ends the call at once.
      if (auto s = check_state(*out1, shape1); !s) return inference(s.error());
      if (auto s = check_state(*out2, shape2); !s) return inference(s.error());

      // Batch 0 of the logits.
      if (logits_shape->empty() || (*logits_shape)[0] < 1) return inference("Invalid Parakeet TDT logits");
      // The batch size was found to be at least 1 just above, so the division is defined. A shape
      // of 1, 1, 1, N gives N values for the batch.
      const size_t batch_values = static_cast<size_t>(element_count(*logits_shape) / (*logits_shape)[0]);
      const float* logits = logits_value->GetTensorData<float>();
      // The order matters: the count is compared before all_of reads logit_count values.
      // Non-finite scores are refused because comparisons with NaN are false and would quietly
      // distort the choice.
      if (vocab_size == 0 || batch_values != logit_count ||
          !std::all_of(logits, logits + logit_count, [](float v) { return std::isfinite(v); })) {
        return inference("Invalid Parakeet TDT logits");
      }
      TdtChoice choice = choose_token_and_duration(std::span<const float>(logits, logit_count), vocab_size);

      // The states move on only together with an emitted token. After a blank, the next step sees
      // the old token and the old states with a later frame.
      if (choice.token != blank_id) {
        emitted.push_back(choice.token);
        // Copies the state out of the step's results, which are destroyed at the end of this turn,
        // into the arrays the next step's inputs are built on.
        auto keep = [](StateArray& state, Ort::Value& value, std::vector<std::int64_t>& shape) {
          const float* src = value.GetTensorData<float>();
          state.values.assign(src, src + element_count(shape));
          state.shape = shape;
        };
        keep(*state1, *out1, shape1);
        keep(*state2, *out2, shape2);
        ++symbols;
      }
      std::int64_t advance = choice.duration;
      // Duration 0 with a token stays on the same frame, so one frame can yield several tokens. A
      // blank, or the tenth token on one frame, forces a move of 1; without that the loop might
      // not end. A duration of 3 skips three frames whether or not a token was emitted.
      if (choice.duration == 0) advance = (choice.token == blank_id || symbols >= MAX_SYMBOLS_PER_FRAME) ? 1 : 0;
      if (advance > 0) symbols = 0;
      t += advance;
    }

    std::string decoded;
    for (std::int32_t id : emitted) {
      // Ids without a piece add nothing to the text but still served as the decoder's previous
      // token.
      if (id >= 0 && static_cast<size_t>(id) < pieces.size()) decoded += pieces[static_cast<size_t>(id)];
    }
    return clean_whitespace(decoded);
  } catch (const Ort::Exception& e) {
    return Unexpected(runtime_error(e));
  } catch (const std::exception& e) {
    return inference(e.what());
  }
}

}  // namespace qv
