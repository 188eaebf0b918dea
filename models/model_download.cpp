/*
 * Downloads a model, checks it and puts it in its folder. run_model_download holds the id's cancel
 * flag during the work and picks a route: the medium model is one archive tried from a list of
 * addresses, the high-quality one a set of files gathered in a staging folder by
 * download_model_files. Both go through download_with_resume, which streams the body from
 * https_get into a .partial file, compares the digest and hands the file to install_download. A
 * partial file survives a cancel or a network failure so that the next call can resume it, and is
 * removed when its content proves wrong.
 */
#include "models/model_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "models/file_digest.hpp"
#include "models/model_catalog.hpp"
#include "models/model_install.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane::model_manager";
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

DownloadFailure failure(std::string text) { return DownloadFailure{false, std::move(text)}; }
DownloadFailure cancelled() { return DownloadFailure{true, std::string(kDownloadCancelledText)}; }

// Looks at the end of the whole address, so one with a query after .tar.gz is not an archive. The
// answer decides both the partial's name and how the file is installed.
bool is_archive_source(const std::string& source) { return source.ends_with(".tar.gz"); }

// A header holding anything but tab and printable ASCII counts as empty.
std::string clean_header(const std::optional<std::string>& value) {
  if (!value) return {};
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    // The empty result fails the range check in download_with_resume, so a garbled header restarts
    // the download.
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
  }
  return *value;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<std::uint64_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Does not follow links, so a link that leads nowhere still counts as existing, unlike in
// is_model_installed.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The body's destination while one response is received.
struct BodyWriter {
  int fd = -1;
  std::optional<std::string> open_error;
  ~BodyWriter() { close_file(); }
  Status close_file() {
    if (fd < 0) return ok();
    int r = ::close(fd);
    // Cleared before the result is checked, so that the destructor does not close the same number
    // a second time.
    fd = -1;
    if (r != 0) return fail(last_os_error_text());
    return ok();
  }
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      // write may take only part of the bytes; the loop sends the rest.
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error_text());
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }
};

}  // namespace

std::optional<fs::path> partial_path_for(const std::string& source, const fs::path& destination) {
  if (!destination.has_filename()) return std::nullopt;
  if (is_archive_source(source)) {
    fs::path partial = destination;
    // parakeet-v3-int8 becomes parakeet-v3-int8.tar.gz.partial; on the other branch vocab.txt
    // becomes vocab.txt.partial.
    partial.replace_extension("tar.gz.partial");
    return partial;
  }
  fs::path partial = destination;
  partial += ".partial";
  return partial;
}

HttpsOptions model_download_options(const DownloadSources& sources) {
  HttpsOptions options;
  options.connect_timeout_ms = 10'000;
  options.no_data_timeout_ms = 30'000;
  // No limit on the whole transfer, since a large model may take hours on a slow line; a stalled
  // one is caught by the no-data limit.
  options.total_timeout_ms = 0;
  options.ca_file = sources.ca_file;
  return options;
}

// Fetches one file into its partial, verifies it when a digest is given, and installs it. The size
// of the partial decides where the request starts; whether to append or to overwrite is settled in
// on_head, once the server has answered.
DownloadOutcome download_with_resume(const DownloadTarget& target, const HttpsOptions& base_options) {
  auto partial_or = partial_path_for(target.source, target.destination);
  if (!partial_or) return std::unexpected(failure("Missing model filename"));
  const fs::path partial = *partial_or;
  std::uint64_t offset = file_size_of(partial).value_or(0);

  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  // Up to two requests: a refused or misanswered resume restarts once from byte 0.
  for (int attempt = 0;; ++attempt) {
    HttpsOptions options = base_options;
    if (offset > 0) {
      // An open-ended range: with 1000 bytes on disk (0 to 999), bytes=1000- asks for the first
      // missing byte and all that follow.
      options.headers.push_back(fmt::format("Range: bytes={}-", offset));
      log::info(kTarget, "Resuming download from {} bytes", offset);
    }
    // Declared inside the loop, so each attempt has its own file and flags, and every return
    // closes the file.
    BodyWriter writer;
    bool restart = false;
    std::optional<std::string> status_error;
    bool too_long = false;
    auto last_event = std::chrono::steady_clock::now();

    HttpsHandler handler;
    handler.on_head = [&](const ResponseHead& head) {
      // 416 answers a range that starts at or past the end, as when the partial is already whole
      // or longer than the server's file.
      if (head.status == 416 && offset > 0) {
        log::warn(kTarget, "Server rejected resume at {} bytes; restarting model download", offset);
        restart = true;
        return HeadDecision::Stop;
      }
      if (head.status < 200 || head.status > 299) {
        status_error = fmt::format("Download failed: {}", http_status_text(head.status));
        return HeadDecision::Stop;
      }
      if (head.status == 206 && offset > 0) {
        const std::string range = clean_header(head.content_range);
        // The dash is part of the match: for offset 1000, "bytes 1000-4999/5000" passes but "bytes
        // 10000-" does not.
        if (!range.starts_with(fmt::format("bytes {}-", offset))) {
          log::warn(kTarget, "Server returned an unexpected Content-Range ({}); restarting model download", range);
          restart = true;
          return HeadDecision::Stop;
        }
        // No O_CREAT, as the partial must exist to be resumed; O_NOFOLLOW makes the open fail on a
        // link.
        writer.fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        downloaded = offset;
        // Content-Length covers only the remaining part: 1000 on disk and 4000 announced give
        // 5000. Without the header, total is just the offset.
        total = offset + head.content_length.value_or(0);
      } else {
        if (offset > 0) {
          log::info(kTarget, "Server doesn't support resume, restarting download");
          remove_quietly(partial);
        }
        writer.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        downloaded = 0;
        total = head.content_length.value_or(0);
      }
      if (writer.fd < 0) {
        writer.open_error = last_os_error_text();
        return HeadDecision::Stop;
      }
      last_event = std::chrono::steady_clock::now();
      return HeadDecision::Receive;
    };
    handler.on_data = [&](std::string_view bytes) -> Status {
      // downloaded includes the resumed part, so the limit holds for the whole file: with a limit
      // of 5000 and 4900 bytes so far, a piece of 200 is refused before it is written.
      if (target.max_bytes && downloaded + bytes.size() > *target.max_bytes) {
        too_long = true;
        return fail(fmt::format("Download failed: the server sent more than the {} bytes of {}", *target.max_bytes,
                                partial.stem().string()));
      }
      downloaded += bytes.size();
      if (auto written = writer.write(bytes); !written) return written;
      auto now = std::chrono::steady_clock::now();
      if (now - last_event >= kProgressInterval) {
        if (target.progress) target.progress(downloaded, total);
        last_event = now;
      }
      return ok();
    };

    auto end = https_get(target.source, options, handler, target.cancel.get());
    if (!end) {
      if (too_long) {
        // Its bytes cannot be right: the next attempt starts afresh.
        (void)writer.close_file();
        remove_quietly(partial);
      }
      return std::unexpected(failure(end.error().text));
    }
    if (*end == TransferEnd::Cancelled) {
      (void)writer.close_file();
      log::info(kTarget, "Download cancelled for model: {}", target.model_id);
      return std::unexpected(cancelled());
    }
    if (*end == TransferEnd::Stopped) {
      // The reason for a stop is in open_error, status_error or restart. A restart is granted only
      // on the first attempt, which bounds the loop at two requests.
      if (writer.open_error) return std::unexpected(failure(*writer.open_error));
      if (status_error) return std::unexpected(failure(*status_error));
      if (restart && attempt == 0) {
        remove_quietly(partial);
        offset = 0;
        continue;
      }
      return std::unexpected(failure("Download failed: the server refused the request"));
    }
    if (writer.fd < 0) {
      // A complete answer whose head never opened the file cannot happen; treat it as empty.
      writer.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (writer.fd < 0) return std::unexpected(failure(last_os_error_text()));
    }
    // Closed before hashing, so a late write error is reported as such and not as a checksum
    // mismatch.
    if (auto closed = writer.close_file(); !closed) return std::unexpected(failure(closed.error()));
    // The last pieces may fall within the 100 ms gap, so the final count is reported once more.
    if (target.progress) target.progress(downloaded, total);
    break;
  }

  if (target.sha256) {
    log::info(kTarget, "Verifying SHA-256 checksum...");
    auto digest = sha256_hex_of_file(partial);
    if (!digest) return std::unexpected(failure(digest.error()));
    if (*digest != *target.sha256) {
      remove_quietly(partial);
      return std::unexpected(failure(fmt::format("Checksum mismatch for model {}: expected {}, got {}",
                                                 target.model_id, *target.sha256, *digest)));
    }
    log::info(kTarget, "Checksum verified for model {}", target.model_id);
  }

  if (auto installed = install_download(is_archive_source(target.source), partial, target.destination); !installed) {
    return std::unexpected(failure(installed.error()));
  }
  return {};
}

DownloadOutcome download_model_files(const std::string& id, const fs::path& model_folder,
                                     const std::shared_ptr<std::atomic<bool>>& cancel,
                                     const ModelDownloadContext& context) {
  // parakeet-v3-fp32 gets parakeet-v3-fp32.downloading beside it, in the same parent folder, so
  // the final step can be a plain rename.
  fs::path staging = model_folder;
  staging.replace_extension("downloading");
  {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(failure(os_error_text(ec)));
  }
  const auto base = hub_base_address(context.sources);
  std::uint64_t total = 0;
  for (const auto& file : context.sources.high_quality_files) total += file.size;
  std::uint64_t done = 0;
  auto emit = [&](std::uint64_t downloaded) {
    if (context.emit_progress) context.emit_progress(id, downloaded, total);
  };

  for (const ModelFileSource& file : context.sources.high_quality_files) {
    if (cancel->load()) return std::unexpected(cancelled());
    const fs::path path = staging / file.name;
    bool keep = false;
    if (exists_at(path)) {
      // A file finished by an earlier call is kept if its digest still matches; its presence alone
      // proves nothing.
      auto matches = sha256_file(path, file.sha256);
      if (!matches) return std::unexpected(failure(matches.error()));
      if (*matches) {
        keep = true;
      } else {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) return std::unexpected(failure(os_error_text(ec)));
      }
    }
    if (!keep) {
      DownloadTarget target;
      target.source = fmt::format("{}/{}", *base, file.name);
      target.destination = path;
      target.model_id = id;
      target.sha256 = file.sha256;
      target.cancel = cancel;
      target.max_bytes = file.size;
      const std::uint64_t offset = done;
      // Turns the file's count into the model's: after a first file of 100 bytes, 40 bytes of the
      // second are reported as 140. offset is copied per file, while emit is shared.
      target.progress = [&emit, offset](std::uint64_t downloaded, std::uint64_t) { emit(offset + downloaded); };
      if (auto fetched = download_with_resume(target, context.https); !fetched) return fetched;
    }
    done += file.size;
    emit(done);
  }
  // The last point at which a cancel counts; after the rename the model is installed.
  if (cancel->load()) return std::unexpected(cancelled());
  std::error_code ec;
  // A link that leads nowhere is no model: the verified folder takes its place.
  if (exists_at(model_folder) && !is_model_installed(model_folder)) {
    fs::remove(model_folder, ec);
    if (ec) return std::unexpected(failure(os_error_text(ec)));
  }
  // Only now does the model folder appear, with every listed file verified, which is why
  // is_model_installed can go by mere existence.
  fs::rename(staging, model_folder, ec);
  if (ec) return std::unexpected(failure(os_error_text(ec)));
  return {};
}

// Why the sources of a model cannot serve a download, or none when they can.
std::optional<std::string> missing_source(std::string_view id, const DownloadSources& sources) {
  if (id == kMediumModelId) {
    if (sources.archive_sources.empty()) return download_not_configured_text(id, "address of parakeet-v3-int8.tar.gz");
    if (sources.archive_sha256.empty()) return download_not_configured_text(id, "SHA-256 digest of parakeet-v3-int8.tar.gz");
    return std::nullopt;
  }
  if (sources.hub_origin.empty()) return download_not_configured_text(id, "model hub address");
  if (sources.hub_account.empty()) return download_not_configured_text(id, "model hub account");
  if (sources.hub_revision.empty()) return download_not_configured_text(id, "model hub revision");
  if (sources.high_quality_files.empty()) return download_not_configured_text(id, "file list");
  for (const auto& file : sources.high_quality_files) {
    if (file.sha256.empty()) return download_not_configured_text(id, fmt::format("SHA-256 digest of {}", file.name));
  }
  return std::nullopt;
}

// 456000000 bytes give 912000000: room for an archive larger than the catalogue's figure, yet a
// bound on what a server can write to disk.
std::uint64_t archive_byte_limit(std::uint64_t catalogue_size_bytes) { return 2 * catalogue_size_bytes; }

DownloadOutcome run_model_download(const std::string& id, const ModelDownloadContext& context) {
  std::optional<ModelInfo> entry;
  for (ModelInfo& info : model_catalog()) {
    if (info.id == id) entry = std::move(info);
  }
  if (!entry) return std::unexpected(failure(fmt::format("Unknown model: {}", id)));
  const bool archive_route = id == kMediumModelId;
  if (!archive_route && id != kHighModelId) {
    return std::unexpected(failure(fmt::format("No download URL for model: {}", id)));
  }
  const fs::path model_folder = context.models_folder / entry->filename.value_or(entry->id);
  // Success without a request, so a call for a model that is already there changes nothing.
  if (is_model_installed(model_folder)) return {};
  if (auto missing = missing_source(id, context.sources)) return std::unexpected(failure(*missing));

  // One download per id: a second one would share the partial file and the staging folder.
  auto flag = context.registry->register_cancel_flag_if_absent(id);
  if (!flag) return std::unexpected(failure(std::string(kDownloadRunningText)));

  DownloadOutcome outcome;
  if (archive_route) {
    std::error_code ec;
    fs::create_directories(context.models_folder, ec);
    if (ec) {
      outcome = std::unexpected(failure(os_error_text(ec)));
    } else {
      const auto& sources = context.sources.archive_sources;
      // An archive_max_bytes of 0 sets no limit of its own; the catalogue's size then decides.
      const std::uint64_t archive_limit =
          context.archive_max_bytes > 0 ? context.archive_max_bytes : archive_byte_limit(entry->size_bytes);
      for (size_t i = 0; i < sources.size(); ++i) {
        DownloadTarget target;
        target.source = sources[i];
        // The destination is the same for each address, so .tar.gz addresses share one partial and
        // a fallback resumes where the failed one stopped. The common digest catches a mix of
        // differing files.
        target.destination = model_folder;
        target.model_id = id;
        target.sha256 = context.sources.archive_sha256;
        target.cancel = flag;
        target.max_bytes = archive_limit;
        target.progress = [&](std::uint64_t downloaded, std::uint64_t total) {
          if (context.emit_progress) context.emit_progress(id, downloaded, total);
        };
        outcome = download_with_resume(target, context.https);
        if (outcome || outcome.error().cancelled) break;
        if (i + 1 < sources.size()) {
          log::warn(kTarget, "Model download from {} failed ({}); trying fallback", sources[i], outcome.error().text);
        }
      }
    }
  } else {
    outcome = download_model_files(id, model_folder, flag, context);
  }
  // Both routes come here, failed or not; a flag left behind would make later calls report a
  // running download.
  context.registry->remove_cancel_flag(id);
  return outcome;
}

}  // namespace qv
