#include "storage/meeting_database.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "app/support/clock.hpp"
#include "app/support/log.hpp"
#include "app/support/text.hpp"
#include "app/support/xdg.hpp"
#include "audio/wav_repair.hpp"
#include "storage/meeting_paths.hpp"

namespace qv {

namespace {

constexpr const char* kTarget = "quorvane::meeting";

constexpr const char* kSchemaBatch = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_seconds REAL NOT NULL DEFAULT 0,
  microphone_path TEXT NOT NULL,
  system_audio_path TEXT NOT NULL,
  mixed_audio_path TEXT,
  transcript TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  action_items TEXT NOT NULL DEFAULT '[]',
  local_notes TEXT NOT NULL DEFAULT '{}',
  processing_error TEXT,
  created_at TEXT NOT NULL,
  template_id TEXT,
  transcription_model TEXT,
  language TEXT,
  auto_summary INTEGER NOT NULL DEFAULT 0,
  highlights TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS retained_meeting_folders (
  meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
  path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS transcript_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  start_seconds REAL NOT NULL,
  end_seconds REAL NOT NULL,
  text TEXT NOT NULL,
  speaker TEXT
);
CREATE INDEX IF NOT EXISTS idx_meetings_started_at ON meetings(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_segments_meeting ON transcript_segments(meeting_id, start_seconds);
CREATE TABLE IF NOT EXISTS summary_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL,
  built_in INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS speaker_job_timings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  audio_seconds REAL NOT NULL,
  elapsed_seconds REAL NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS processing_jobs (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr const char* kRecordingChecksBatch = R"sql(
CREATE TABLE IF NOT EXISTS recording_checks (
  meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
  receipt TEXT NOT NULL
);
)sql";

constexpr const char* kLateColumns[] = {
    "ALTER TABLE meetings ADD COLUMN summary TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE meetings ADD COLUMN action_items TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE meetings ADD COLUMN processing_error TEXT",
    "ALTER TABLE meetings ADD COLUMN local_notes TEXT NOT NULL DEFAULT '{}'",
    "ALTER TABLE transcript_segments ADD COLUMN speaker TEXT",
    "ALTER TABLE meetings ADD COLUMN template_id TEXT",
    "ALTER TABLE meetings ADD COLUMN transcription_model TEXT",
    "ALTER TABLE meetings ADD COLUMN language TEXT",
    "ALTER TABLE meetings ADD COLUMN auto_summary INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE meetings ADD COLUMN highlights TEXT NOT NULL DEFAULT '[]'",
};

std::string path_text(const std::filesystem::path& p) { return text::utf8_lossy(p.string()); }

struct RecordingRow {
  std::string id, microphone_path, system_audio_path;
};

struct ProcessingRow {
  std::string id;
  std::optional<std::string> mixed_audio_path;
  std::string microphone_path;
};

// The half-written mix a run killed while mixing left: beside the stored mix path, or, when none
// was stored yet (a recording's first run), as meeting.wav.partial in the microphone track's
// folder, where the run writes it. None when neither names a folder.
std::optional<std::filesystem::path> stale_mix_partial(const ProcessingRow& row) {
  // A stored path without a file name (empty, or ending in a separator) names no mix: its
  // ".wav.partial" would be an unrelated file in the working folder or the named folder.
  if (row.mixed_audio_path) {
    std::filesystem::path partial(*row.mixed_audio_path);
    if (!partial.has_filename()) return std::nullopt;
    return partial.replace_extension("wav.partial");
  }
  auto folder = stored_path_parent(row.microphone_path);
  if (!folder || folder->empty()) return std::nullopt;
  return *folder / "meeting.wav.partial";
}

void recover_recording_row(Database& db, const RecordingRow& row) {
  auto mic = repair_interrupted_wav(row.microphone_path);
  auto sys = repair_interrupted_wav(row.system_audio_path);
  std::optional<std::string> repair_error;
  if (!mic) repair_error = mic.error();
  else if (!sys) repair_error = sys.error();

  const double duration =
      std::max(wav_duration_seconds(row.microphone_path), wav_duration_seconds(row.system_audio_path));
  const std::string ended_at = clock::now_rfc3339();

  if (repair_error) log::error(kTarget, "Failed to recover interrupted meeting {}: {}", row.id, *repair_error);

  auto stmt = db.prepare(
      "UPDATE meetings SET status = 'interrupted', ended_at = ?1, duration_seconds = ?2, processing_error = ?3 "
      "WHERE id = ?4");
  Status done = stmt ? Status{} : fail(stmt.error());
  if (stmt) {
    stmt->bind(1, ended_at).bind(2, duration).bind(3, repair_error ? kUnrepairableRecordingText : kRecoveredRecordingText)
        .bind(4, row.id);
    done = stmt->run();
  }
  if (!done && !repair_error) log::error(kTarget, "Failed to mark meeting {} as interrupted: {}", row.id, done.error());
}

Status recover_rows(Database& db) {
  std::vector<RecordingRow> recording;
  {
    auto stmt = db.prepare("SELECT id, microphone_path, system_audio_path FROM meetings WHERE status = 'recording'");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = stmt->strict_text(0), mic = stmt->strict_text(1), sys = stmt->strict_text(2);
      if (!id || !mic || !sys) continue;
      recording.push_back({std::move(*id), std::move(*mic), std::move(*sys)});
    }
  }
  for (const auto& row : recording) recover_recording_row(db, row);

  std::vector<ProcessingRow> processing;
  {
    auto stmt = db.prepare("SELECT id, mixed_audio_path, microphone_path FROM meetings WHERE status = 'processing'");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = stmt->strict_text(0);
      if (!id) continue;
      if (!stmt->is_null(1) && !stmt->strict_text(1)) continue;
      auto microphone = stmt->strict_text(2);
      processing.push_back({std::move(*id), stmt->strict_text(1), microphone.value_or(std::string())});
    }
  }
  for (const auto& row : processing) {
    if (auto partial = stale_mix_partial(row)) {
      std::error_code ignored;
      std::filesystem::remove(*partial, ignored);
    }
    auto stmt = db.prepare("UPDATE meetings SET status = 'recorded', processing_error = ?1 WHERE id = ?2");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, kInterruptedProcessingText).bind(2, row.id);
    if (auto s = stmt->run(); !s) return s;
  }
  return ok();
}

}  // namespace

std::filesystem::path legacy_data_folder() {
  const auto roaming = xdg::roaming_data_home();
  return (roaming ? *roaming : std::filesystem::path(".")) / "harbelune";
}

Result<OpenedDatabase> open_connection(const std::filesystem::path& path) {
  auto opened = Database::open(path);
  if (opened) return OpenedDatabase{std::move(*opened), std::nullopt};
  std::string message = "Could not open the meeting library at " + path_text(path) + ": " + opened.error() +
                        ". Check folder permissions and free disk space, then restart Quorvane.";
  log::error(kTarget, "{}", message);
  auto memory = Database::open_in_memory();
  if (!memory) return fail("Failed to create fallback meeting database");
  return OpenedDatabase{std::move(*memory), std::move(message)};
}

std::optional<std::string> create_schema(Database& db) {
  std::optional<std::string> library_error;
  if (auto s = db.execute(kSchemaBatch); !s) {
    log::error(kTarget, "Failed to initialize meeting database: {}", s.error());
    library_error = "Could not initialize the meeting library: " + s.error() + ". Check free disk space and restart Quorvane.";
  }
  if (auto s = db.execute(kRecordingChecksBatch); !s)
    log::warn(kTarget, "Could not initialize recording checks: {}", s.error());
  return library_error;
}

void add_each_missing_column(Database& db) {
  for (const char* sql : kLateColumns) {
    auto stmt = db.prepare(sql);
    if (stmt) (void)stmt->run();  // normally "duplicate column name": the column is there
  }
}

// All the columns in one transaction: one journal and one sync instead of one per column (a
// failing ALTER undoes only itself). Should the transaction itself fail, each column is added
// on its own as a last resort, so the outcome is the same either way.
void add_missing_columns(Database& db) {
  if (auto transaction = db.begin()) {
    add_each_missing_column(db);
    if (transaction->commit()) return;
  }
  add_each_missing_column(db);
}

void rewrite_legacy_meeting_paths(Database& db, const std::filesystem::path& legacy_folder,
                                  const std::filesystem::path& data_folder) {
  const std::string old_prefix = path_text(legacy_folder);
  const std::string new_prefix = path_text(data_folder);
  std::error_code ec;
  if (std::filesystem::exists(legacy_folder / "meetings", ec) || old_prefix == new_prefix) return;
  // Only a leading folder is rewritten: the old folder followed by a separator. A path that
  // merely contains the old folder's text elsewhere keeps it.
  auto stmt = db.prepare(
      "UPDATE meetings SET "
      "microphone_path = CASE WHEN substr(microphone_path, 1, length(?3)) = ?3 "
      "THEN ?2 || substr(microphone_path, length(?1) + 1) ELSE microphone_path END, "
      "system_audio_path = CASE WHEN substr(system_audio_path, 1, length(?3)) = ?3 "
      "THEN ?2 || substr(system_audio_path, length(?1) + 1) ELSE system_audio_path END, "
      "mixed_audio_path = CASE WHEN mixed_audio_path IS NOT NULL AND substr(mixed_audio_path, 1, length(?3)) = ?3 "
      "THEN ?2 || substr(mixed_audio_path, length(?1) + 1) ELSE mixed_audio_path END "
      // Rows without a legacy path are left untouched rather than rewritten with their own values.
      "WHERE substr(microphone_path, 1, length(?3)) = ?3 OR substr(system_audio_path, 1, length(?3)) = ?3 "
      "OR substr(mixed_audio_path, 1, length(?3)) = ?3");
  Status done = stmt ? Status{} : fail(stmt.error());
  if (stmt) {
    stmt->bind(1, old_prefix).bind(2, new_prefix).bind(3, old_prefix + "/");
    done = stmt->run();
  }
  if (!done) log::warn(kTarget, "Failed to migrate legacy meeting paths: {}", done.error());
}

Status recover_interrupted_meetings(Database& db) {
  auto s = recover_rows(db);
  if (!s) log::error(kTarget, "Failed to recover interrupted meetings: {}", s.error());
  return s;
}

std::string damaged_library_text(const std::string& path, const std::string& error) {
  return "The meeting library at " + path + " is damaged: " + error +
         ". Quorvane has not changed the file. Restore it from a backup or move it aside, then restart Quorvane.";
}

std::string locked_library_text(const std::string& path, const std::string& error) {
  return "The meeting library at " + path + " is in use by another program: " + error +
         ". Close that program, then restart Quorvane.";
}

namespace {

std::optional<std::string> unusable_text(Database& db, const std::string& path, const std::string& error) {
  const int primary = db.error_code() & 0xff;  // read first: any later statement replaces it
  if (db.damage_seen()) return damaged_library_text(path, error);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return locked_library_text(path, error);
  return "Could not open the meeting library at " + path + ": " + error +
         ". Check folder permissions and free disk space, then restart Quorvane.";
}

}  // namespace

std::optional<std::string> check_library_file(Database& db, const std::filesystem::path& path) {
  const std::string where = path_text(path);
  // Every page of every table and index is read once. The first failure (a lock held by another
  // program, damage) stops the check after at most one busy wait.
  {
    auto check = db.prepare("PRAGMA quick_check(1)");
    if (!check) return unusable_text(db, where, check.error());
    auto row = check->step();
    if (!row) return unusable_text(db, where, row.error());
    auto verdict = *row ? check->text(0) : std::nullopt;
    if (verdict && *verdict != "ok") return damaged_library_text(where, *verdict);
  }
  // A library locked for writing, a read-only file or a folder where the journal belongs: found
  // now rather than by the first recording. The version field is written with its own value and
  // rolled back, so the file keeps its bytes.
  std::int64_t version = 0;
  if (auto stmt = db.prepare("PRAGMA user_version"); stmt && stmt->step().value_or(false))
    version = stmt->integer(0).value_or(0);
  if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return unusable_text(db, where, begun.error());
  auto written = db.execute(fmt::format("PRAGMA user_version = {}", version));
  std::optional<std::string> problem;
  if (!written) problem = unusable_text(db, where, written.error());
  (void)db.execute("ROLLBACK");
  return problem;
}

Result<OpenedDatabase> open_meeting_database(const std::filesystem::path& path) {
  auto opened = open_connection(path);
  if (!opened) return opened;
  if (!opened->library_error) {
    if (auto unusable = check_library_file(opened->connection, path)) {
      // The file is left exactly as it was found: the library runs on an empty in-memory stand-in
      // until the user has dealt with it and restarts.
      log::error(kTarget, "{}", *unusable);
      auto memory = Database::open_in_memory();
      if (!memory) return fail("Failed to create fallback meeting database");
      opened->connection = std::move(*memory);
      (void)create_schema(opened->connection);
      opened->library_error = std::move(unusable);
      return opened;
    }
  }
  if (auto schema_error = create_schema(opened->connection)) opened->library_error = std::move(schema_error);
  add_missing_columns(opened->connection);
  rewrite_legacy_meeting_paths(opened->connection, legacy_data_folder(), path.parent_path());
  // A recovery that met damage leaves the library as one that is damaged (and read-only).
  if (auto recovered = recover_interrupted_meetings(opened->connection);
      !recovered && opened->connection.damage_seen() && !opened->library_error) {
    opened->library_error = damaged_library_text(path_text(path), recovered.error());
  }
  return opened;
}

}  // namespace qv
