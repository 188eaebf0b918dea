#pragma once
// Downloads of catalogue models: resumable one-file downloads over HTTPS with SHA-256
// verification and installation, the archive route of the medium-quality model (with its
// fallback source) and the per-file route of the high-quality model (a staging folder that
// becomes the model folder once every file is verified).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/cancel_registry.hpp"
#include "models/download_sources.hpp"
#include "models/https_client.hpp"

namespace qv {

inline constexpr std::string_view kDownloadCancelledText = "Download cancelled";
inline constexpr std::string_view kDownloadRunningText = "A download of this model is already running";

// Why a download ended without success. A cancellation is its own outcome; its text is the
// one the page shows ("Download cancelled").
struct DownloadFailure {
  bool cancelled = false;
  std::string text;
};
using DownloadOutcome = std::expected<void, DownloadFailure>;

// Receives (bytes so far, bytes expected or 0).
using ProgressReporter = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

struct DownloadTarget {
  std::string source;
  std::filesystem::path destination;
  std::string model_id;
  std::optional<std::string> sha256;
  std::shared_ptr<std::atomic<bool>> cancel;
  ProgressReporter progress;
  // The most bytes the file may hold. A server that sends more (a body that never ends) is
  // stopped there and the partial file deleted, as after a digest mismatch. None: no bound.
  std::optional<std::uint64_t> max_bytes;
};

// Where the unfinished download of a target is kept; none when the destination has no name.
std::optional<std::filesystem::path> partial_path_for(const std::string& source, const std::filesystem::path& destination);

// One file from one source: resumes a partial file with a byte range where the server agrees,
// verifies the digest and installs the result.
DownloadOutcome download_with_resume(const DownloadTarget& target, const HttpsOptions& options);

// What a model download needs besides the id.
struct ModelDownloadContext {
  std::filesystem::path models_folder;
  std::shared_ptr<CancelRegistry> registry;
  DownloadSources sources;
  HttpsOptions https;  // time-outs and the CA file
  // The bound of the archive download; 0: archive_byte_limit of the catalogue's size.
  std::uint64_t archive_max_bytes = 0;
  // Sends one "model-download-progress" event.
  std::function<void(const std::string& id, std::uint64_t downloaded, std::uint64_t total)> emit_progress;
};

// The HTTPS options of model downloads for the given sources (10 s to connect, 30 s without
// data, no overall limit).
HttpsOptions model_download_options(const DownloadSources& sources);

// The most bytes the archive download may take: twice the catalogue's size. That size is the
// figure shown to the user, rounded, not the archive's exact length (which is fixed only through
// its digest), so the bound stays well clear of it; a longer body cannot match the digest anyway,
// and the bound keeps a server that never ends its body from filling the disk.
std::uint64_t archive_byte_limit(std::uint64_t catalogue_size_bytes);

// Why this build's sources cannot serve a download of a catalogue model (the refusal that
// download_model answers), or none when they can.
std::optional<std::string> missing_source(std::string_view id, const DownloadSources& sources);

// The whole download of one catalogue model. Succeeds at once when the model folder exists.
DownloadOutcome run_model_download(const std::string& id, const ModelDownloadContext& context);

// The per-file route of the high-quality model, with its staging folder.
DownloadOutcome download_model_files(const std::string& id, const std::filesystem::path& model_folder,
                                     const std::shared_ptr<std::atomic<bool>>& cancel,
                                     const ModelDownloadContext& context);

}  // namespace qv
