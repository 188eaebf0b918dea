/*
 * Gives an app state its own database connection and recording directory, then returns whatever
 * the app's recording start reports.
 */
#include "bench/audio/bench_recording.hpp"

#include "audio/recorder.hpp"
#include "storage/meeting_database.hpp"

namespace qv::bench {

Result<Meeting> start_bench_recording(AppState& app, ShellPort& shell, const std::filesystem::path& folder) {
  auto opened = open_meeting_database(folder / "m.sqlite3");
  if (!opened) return std::unexpected(opened.error());
  app.meeting_store.lock()->connection = std::move(opened->connection);
  app.settings.lock()->recording_directory = (folder / "rec").string();
  // Each lock above ends with its statement, so neither is held here.
  return record_start_worker(app, shell, std::string("bench"), std::nullopt);
}

}  // namespace qv::bench
