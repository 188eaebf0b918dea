/*
 * Describes the two models from constants and reads their state from disk and from the cancel
 * registry. model_catalog builds the fixed entries and list_models fills in the computed fields of
 * its own copy, so nothing is cached between calls. The names of the staging folder and the
 * partial archive are derived here in the same way as in the download code, and the two must stay
 * in step for partial_size to be right.
 */
#include "models/model_catalog.hpp"

#include <system_error>

#include "app/data_folders.hpp"
#include "models/download_sources.hpp"

namespace qv {

std::vector<ModelInfo> model_catalog() {
  // Both entries exist from the start: the references below would dangle if the list grew while
  // they are in use.
  std::vector<ModelInfo> list(2);
  ModelInfo& medium = list[0];
  medium.id = std::string(kMediumModelId);
  medium.name = "Parakeet V3 \u00B7 Medium quality";
  medium.engine_type = "parakeet";
  // Also the base of the archive's size limit, which is twice this value unless the caller sets
  // one.
  medium.size_bytes = 456'000'000;
  medium.description = "Smaller download and lower memory use. Recognition can be less accurate with accents.";
  // A folder name should have no dot: replace_extension would cut what follows it when the partial
  // names are made.
  medium.filename = "parakeet-v3-int8";
  medium.is_directory = true;
  // The archive's digest is kept with the download sources; none while it is not configured.
  if (std::string digest = download_sources().archive_sha256; !digest.empty()) medium.sha256 = std::move(digest);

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

// The high-quality id begins with the medium one, so only a full comparison tells them apart.
bool is_catalog_model_id(std::string_view id) { return id == kMediumModelId || id == kHighModelId; }

std::filesystem::path model_dir_for(const std::filesystem::path& models_folder, std::string_view id) {
  for (const ModelInfo& entry : model_catalog()) {
    if (entry.id == id) return models_folder / entry.filename.value_or(entry.id);
  }
  return models_folder / std::string(id);
}

std::filesystem::path model_dir_for(std::string_view id) { return model_dir_for(models_dir(), id); }

std::vector<std::string> model_folder_files(std::string_view id) {
  if (id == kMediumModelId) {
    return {"nemo128.onnx", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"};
  }
  if (id == kHighModelId) {
    return {"nemo128.onnx", "encoder-model.onnx", "encoder-model.onnx.data", "decoder_joint-model.onnx", "vocab.txt"};
  }
  return {};
}

namespace {

namespace fs = std::filesystem;

// Sum of the sizes of the plain files directly inside `folder` (not folders, not links).
std::uint64_t plain_file_bytes(const fs::path& folder) {
  std::uint64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing folder, as when no download was started, counts as 0 bytes.
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // symlink_status does not follow links, so a link is skipped and its target is not counted.
    auto status = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    auto size = it->file_size(entry_ec);
    if (!entry_ec) sum += size;
  }
  return sum;
}

}  // namespace

bool is_model_installed(const fs::path& model_folder) {
  std::error_code ec;
  return fs::exists(model_folder, ec);
}

std::vector<ModelInfo> list_models(const std::filesystem::path& models_folder, const CancelRegistry& registry) {
  std::vector<ModelInfo> list = model_catalog();
  for (ModelInfo& entry : list) {
    const fs::path folder = models_folder / entry.filename.value_or(entry.id);
    entry.downloaded = is_model_installed(folder);
    entry.is_downloading = registry.cancel_flag_exists(entry.id);
    // The high-quality model arrives as several files in a staging folder
    // (parakeet-v3-fp32.downloading), so finished files and the current .partial both count.
    if (entry.id == kHighModelId) {
      fs::path staging = folder;
      staging.replace_extension("downloading");
      entry.partial_size = plain_file_bytes(staging);
    } else {
      fs::path partial = folder;
      partial.replace_extension("tar.gz.partial");
      std::error_code size_ec;
      // Only a plain file counts; a link or a missing archive leaves partial_size at 0.
      auto status = fs::symlink_status(partial, size_ec);
      if (!size_ec && fs::is_regular_file(status)) {
        auto size = fs::file_size(partial, size_ec);
        if (!size_ec) entry.partial_size = size;
      }
    }
  }
  return list;
}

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
