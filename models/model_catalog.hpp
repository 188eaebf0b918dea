#pragma once
// The fixed catalogue of speech models and the folder of each model under the models folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cancel_registry.hpp"
#include "app/support/json.hpp"

namespace qv {

inline constexpr std::string_view kMediumModelId = "parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kHighModelId = "parakeet-tdt-0.6b-v3-quality";

struct ModelInfo {
  std::string id;
  std::string name;
  std::string engine_type;
  std::uint64_t size_bytes = 0;
  bool downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  std::string description;
  bool is_custom = false;
  std::optional<std::string> filename;  // the model's folder name under the models folder
  bool is_directory = false;
  std::optional<std::string> sha256;  // digest of the single download, when there is one
};

// The two entries, medium quality first, built afresh at every call; the computed fields
// (downloaded, is_downloading, partial_size) are false / 0.
std::vector<ModelInfo> model_catalog();

// True when `id` is exactly (byte for byte) the id of a catalogue entry.
bool is_catalog_model_id(std::string_view id);

// The folder of a model: the models folder joined with the entry's folder name for a catalogue
// id, else with the id itself. Looks at nothing on disk. Callers that take an id from outside
// must check it with is_catalog_model_id first.
std::filesystem::path model_dir_for(const std::filesystem::path& models_folder, std::string_view id);
std::filesystem::path model_dir_for(std::string_view id);  // under models_dir()

// The files an installed model folder holds (what the engine loads), for the user who places a
// model folder by hand; empty for an id outside the catalogue.
std::vector<std::string> model_folder_files(std::string_view id);

// Whether a model is installed: anything exists at its folder's path, links followed (a link
// that leads nowhere is no model). The one test of the model list and of the downloads.
bool is_model_installed(const std::filesystem::path& model_folder);

// The catalogue with the computed fields: `downloaded` when anything exists at the model folder
// (links followed), `is_downloading` when the registry holds the id, `partial_size` the bytes of
// the unfinished download on disk (the plain files of the staging folder, or the partial
// archive). Never fails: an unreadable path reads as false or 0.
std::vector<ModelInfo> list_models(const std::filesystem::path& models_folder, const CancelRegistry& registry);

// The JSON form: keys in field order; absent optional keys are left out.
json::Json model_info_to_json(const ModelInfo& info);

}  // namespace qv
