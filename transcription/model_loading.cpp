/*
 * Builds a model value from a folder, one path for Parakeet and one for Moonshine. Both resolve
 * their file names, open the runtime, create the sessions one by one and then read the token table
 * from a text file. The first step that fails returns its error at once, and sessions opened so
 * far are released with the local model. The Moonshine path also gathers the input names and
 * special token ids that decoding relies on.
 */
#include "transcription/model_loading.hpp"

#include <fmt/format.h>

#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "transcription/model_text_file.hpp"
#include "transcription/vocabulary.hpp"

namespace qv {
namespace {

using Json = json::Json;

// Looks at the entry itself without following links, so a symlink whose target is gone still
// counts as present and fails only when opened. The error code keeps a failed lookup from
// throwing.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Line and column (both from 1) of a byte offset.
std::pair<size_t, size_t> line_and_column(std::string_view text, size_t offset) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

std::expected<ParakeetModel, EngineError> load_parakeet_model(const std::filesystem::path& folder) {
  // The encoder alone decides the variant for both files. Without a plain encoder the decoder is
  // also looked up as int8, and resolve_model_file falls back to its plain file if that one is
  // absent.
  Quantization quantization = entry_exists(folder / "encoder-model.onnx") ? Quantization::Plain : Quantization::Int8;
  auto encoder_file = resolve_model_file(folder, "encoder-model", quantization);
  auto decoder_file = resolve_model_file(folder, "decoder_joint-model", quantization);
  auto preprocessor_file = folder / "nemo128.onnx";

  // The model's empty sessions already belong to the runtime.
  if (auto loaded = load_onnx_runtime(); !loaded) return std::unexpected(EngineError::inference(loaded.error()));
  ParakeetModel model;
  auto encoder = create_session(encoder_file);
  if (!encoder) return std::unexpected(encoder.error());
  model.encoder = std::move(*encoder);
  auto decoder = create_session(decoder_file);
  if (!decoder) return std::unexpected(decoder.error());
  model.decoder_joint = std::move(*decoder);
  auto preprocessor = create_session(preprocessor_file);
  if (!preprocessor) return std::unexpected(preprocessor.error());
  model.preprocessor = std::move(*preprocessor);

  auto vocabulary = load_vocabulary(folder / "vocab.txt");
  if (!vocabulary) return std::unexpected(EngineError::io_error(vocabulary.error()));
  // Checked before the dereferences below, which need a blank id to be present.
  if (!vocabulary->blank_id) {
    return std::unexpected(EngineError::io_error(IoError::invalid_data("Missing <blk> token in vocabulary")));
  }
  log::info("quorvane::parakeet", "Loaded vocabulary with {} tokens, blank_idx={}", vocabulary->pieces.size(),
            *vocabulary->blank_id);
  // The size has to be read before the next line moves the pieces away.
  model.vocab_size = vocabulary->pieces.size();
  model.pieces = std::move(vocabulary->pieces);
  model.blank_id = *vocabulary->blank_id;
  return model;
}

std::expected<MoonshineModel, EngineError> load_moonshine_model(const std::filesystem::path& folder) {
  constexpr std::string_view kTarget = "voxlatch::onnx::moonshine::model";
  auto encoder_file = resolve_model_file(folder, "encoder_model", Quantization::Plain);
  auto decoder_file = resolve_model_file(folder, "decoder_model_merged", Quantization::Plain);
  // Testing here, before the runtime is opened, reports a missing file as model_not_found with its
  // path; create_session would report it as an inference error.
  if (!entry_exists(encoder_file)) return std::unexpected(EngineError::model_not_found(encoder_file.string()));
  if (!entry_exists(decoder_file)) return std::unexpected(EngineError::model_not_found(decoder_file.string()));

  if (auto loaded = load_onnx_runtime(); !loaded) return std::unexpected(EngineError::inference(loaded.error()));
  MoonshineModel model;
  log::info(kTarget, "Loading Moonshine encoder from {}...", debug_quoted(encoder_file.string()));
  auto encoder = create_session(encoder_file);
  if (!encoder) return std::unexpected(encoder.error());
  model.encoder = std::move(*encoder);
  log::info(kTarget, "Loading Moonshine decoder from {}...", debug_quoted(decoder_file.string()));
  auto decoder = create_session(decoder_file);
  if (!decoder) return std::unexpected(decoder.error());
  model.decoder = std::move(*decoder);
  for (const auto& decl : model.encoder.inputs) model.encoder_input_names.push_back(decl.name);
  for (const auto& decl : model.decoder.inputs) model.decoder_input_names.push_back(decl.name);

  auto tokenizer_file = folder / "tokenizer.json";
  if (!entry_exists(tokenizer_file)) return std::unexpected(EngineError::model_not_found(tokenizer_file.string()));
  auto read = read_model_text_file(tokenizer_file);
  if (!read) return std::unexpected(EngineError::io_error(read.error()));
  const std::string content = std::move(*read);
  Json document;
  try {
    document = Json::parse(content);
  } catch (const Json::parse_error& e) {
    // The parser counts bytes from 1, so its position is lowered by one to become an offset, and 0
    // stays 0 instead of wrapping around.
    auto [line, column] = line_and_column(content, e.byte > 0 ? e.byte - 1 : 0);
    return std::unexpected(EngineError::config(fmt::format("{} at line {} column {}", e.what(), line, column + 1)));
  } catch (const Json::exception& e) {
    return std::unexpected(EngineError::config(e.what()));
  }

  // Stays null unless the document has a non-empty object at model.vocab. It points into the
  // document, which must therefore outlive the loop below.
  const Json* vocab = nullptr;
  if (document.is_object()) {
    auto m = document.find("model");
    if (m != document.end() && m->is_object()) {
      auto v = m->find("vocab");
      if (v != m->end() && v->is_object() && !v->empty()) vocab = &*v;
    }
  }
  if (vocab == nullptr) return std::unexpected(EngineError::config("No vocabulary found in tokenizer.json"));
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    // Entries whose id is negative, fractional or not a number are skipped without an error.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      entries.emplace_back(it.key(), it->get<std::uint64_t>());
    }
  }
  // Sorting by key settles which piece wins when two share an id: the later key overwrites the
  // earlier. With "a" and "b" both at 5, id 5 becomes "b".
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, id] : entries) model.vocabulary[static_cast<std::uint32_t>(id)] = key;

  if (document.is_object()) {
    auto added = document.find("added_tokens");
    if (added != document.end() && added->is_array()) {
      for (const auto& token : *added) {
        if (!token.is_object()) continue;
        auto special = token.find("special");
        auto id = token.find("id");
        // Only tokens explicitly marked special are collected; detokenize drops these ids from the
        // text.
        if (special == token.end() || !special->is_boolean() || !special->get<bool>()) continue;
        if (id == token.end()) continue;
        if (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0)) {
          model.special_ids.push_back(static_cast<std::uint32_t>(id->get<std::uint64_t>()));
        }
      }
    }
  }
  // Selects the layer count and head size in generate and the token rate in max_length_for, so it
  // must agree with the decoder file.
  model.variant = 7;
  return model;
}

}  // namespace qv
