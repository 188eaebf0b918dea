#include "audio/track_export.hpp"

#include "app/support/os_error.hpp"

namespace qv {

Status export_track_file(const std::optional<std::string>& source, const std::filesystem::path& destination) {
  if (!source || source->empty()) return fail(std::string("That audio track is not available yet"));
  std::error_code ec;
  std::filesystem::copy_file(*source, destination, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail("Failed to export audio: " + os_error_text(ec));
  return ok();
}

}  // namespace qv
