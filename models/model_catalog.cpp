#include "models/model_catalog.hpp"

#include "app/data_folders.hpp"

namespace qv {

std::vector<ModelInfo> model_catalog() {
  std::vector<ModelInfo> list(2);
  ModelInfo& medium = list[0];
  medium.id = std::string(kMediumModelId);
  medium.name = "Parakeet V3 \u00B7 Medium quality";
  medium.engine_type = "parakeet";
  medium.size_bytes = 456'000'000;
  medium.description = "Smaller download and lower memory use. Recognition can be less accurate with accents.";
  medium.filename = "parakeet-v3-int8";
  medium.is_directory = true;
  // The archive's digest belongs with the download sources; until they are configured the
  // entry carries none.
  medium.sha256 = std::nullopt;

  ModelInfo& high = list[1];
  high.id = std::string(kHighModelId);
  high.name = "Parakeet V3 \u00B7 High quality";
  high.engine_type = "parakeet";
  high.size_bytes = 2'549'945'622;
  high.description = "Recommended for clearer transcription, especially accented speech. Larger download.";
  high.filename = "parakeet-v3-fp32";
  high.is_directory = true;
  return list;
}

bool is_catalog_model_id(std::string_view id) { return id == kMediumModelId || id == kHighModelId; }

std::filesystem::path model_dir_for(const std::filesystem::path& models_folder, std::string_view id) {
  for (const ModelInfo& entry : model_catalog()) {
    if (entry.id == id) return models_folder / entry.filename.value_or(entry.id);
  }
  return models_folder / std::string(id);
}

std::filesystem::path model_dir_for(std::string_view id) { return model_dir_for(models_dir(), id); }

json::Json model_info_to_json(const ModelInfo& info) {
  json::Json v = json::Json::object();
  v["id"] = info.id;
  v["name"] = info.name;
  v["engine_type"] = info.engine_type;
  v["size_bytes"] = info.size_bytes;
  v["downloaded"] = info.downloaded;
  v["is_downloading"] = info.is_downloading;
  v["partial_size"] = info.partial_size;
  v["description"] = info.description;
  v["is_custom"] = info.is_custom;
  if (info.filename) v["filename"] = *info.filename;
  v["is_directory"] = info.is_directory;
  if (info.sha256) v["sha256"] = *info.sha256;
  return v;
}

}  // namespace qv
