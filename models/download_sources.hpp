#pragma once
// Where models and the update answer come from. The addresses, the model hub's account and
// revision and every SHA-256 digest are data, kept in models/download_sources.json and built
// into the program. An empty value there means "not configured": a download that needs it
// fails at once with download_not_configured_text().
//
// Automation seam: a program started with --automation honours two environment variables,
//   QUORVANE_DOWNLOAD_SOURCES  a file of the same form that replaces the built-in sources;
//   QUORVANE_CA_FILE           a PEM file of certificate authorities trusted instead of the
//                              system's (verification itself always stays on).
// Tests set the sources of the process directly with set_download_sources().
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

inline constexpr std::string_view kDownloadSourcesFile = "models/download_sources.json";

struct ModelFileSource {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits, or empty when unknown
};

struct DownloadSources {
  std::string update_origin;                 // https://host[:port], no final slash; empty: none
  std::string archive_sha256;                // digest of parakeet-v3-int8.tar.gz
  std::vector<std::string> archive_sources;  // full addresses, tried in order (empty ones skipped)
  std::string hub_origin;
  std::string hub_account;
  std::string hub_revision;
  std::vector<ModelFileSource> high_quality_files;  // in download order
  std::vector<std::string> page_connect_sources;    // the page's connect-src sources
  std::string ca_file;                              // empty: the system's authorities
};

// Reads the file's JSON text. Structural faults fail; empty values are allowed.
Result<DownloadSources> parse_download_sources(std::string_view json_text);

// The sources of this process: the built-in file unless replaced.
DownloadSources download_sources();
void set_download_sources(DownloadSources sources);
// Applies the automation seam (see above); an unreadable file is an error for the caller to log.
Status apply_automation_download_overrides();
// The built-in file's sources.
Result<DownloadSources> built_in_download_sources();

// The refusal of a download whose source is missing: names the file a packager fills in.
std::string download_not_configured_text(std::string_view model_id, std::string_view what);

// Base address of the high-quality model's files, or none when account or revision is missing.
std::optional<std::string> hub_base_address(const DownloadSources& sources);

// "https://host[:port]" of an https address; none for anything else.
std::optional<std::string> https_origin_of(std::string_view address);

// The page's connect-src sources from the file, space-separated in the file's order; empty
// when none are configured.
std::string page_connect_sources(const DownloadSources& sources);

bool is_sha256_hex(std::string_view text);

}  // namespace qv
