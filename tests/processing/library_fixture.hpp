/*
 * Sets up the stored side of a processing test and reads jobs back. A test opens the library once,
 * which puts the connection into the shared state, and then passes that connection to the insert
 * and lookup helpers. Segments refer to a meeting by id, so the tests insert the meeting first.
 */
#pragma once
// A real meeting library in a temporary folder for the processing tests: the database with its
// schema, and rows written the way the recorder and the import leave them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "app/support/json.hpp"
#include "storage/meeting_database.hpp"
#include "storage/meeting_queries.hpp"
#include "tests/support/test_support.hpp"

namespace qv::test {

// ASSERT_ macros only return from the function they stand in, so a failure here is recorded but
// the caller goes on unless it checks. Opening can succeed and still carry a library error, hence
// two checks.
inline void open_library(AppState& state, const std::filesystem::path& file) {
  auto opened = open_meeting_database(file);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_FALSE(opened->library_error) << *opened->library_error;
  state.meeting_store.lock()->connection = std::move(opened->connection);
}

inline void insert_meeting(Database& db, const Meeting& m) {
  auto stmt = db.prepare(
      "INSERT INTO meetings (id, title, status, started_at, ended_at, duration_seconds, microphone_path, "
      "system_audio_path, mixed_audio_path, transcript, summary, action_items, local_notes, processing_error, "
      "created_at, highlights) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
  ASSERT_TRUE(stmt) << stmt.error();
  // Notes, action items and highlights are stored as JSON text, so empty ones become {} or [] and
  // not null. created_at, parameter 15, is given started_at.
  json::Json notes = json::Json::object();
  for (const auto& [k, v] : m.local_notes) notes[k] = v;
  json::Json highlights = json::Json::array();
  for (double h : m.highlights) highlights.push_back(h);
  stmt->bind(1, m.id).bind(2, m.title).bind(3, m.status).bind(4, m.started_at).bind(5, m.ended_at)
      .bind(6, m.duration_seconds).bind(7, m.microphone_path).bind(8, m.system_audio_path)
      .bind(9, m.mixed_audio_path).bind(10, m.transcript).bind(11, m.summary)
      .bind(12, json::to_compact(json::Json(m.action_items))).bind(13, json::to_compact(notes))
      .bind(14, m.processing_error).bind(15, m.started_at).bind(16, json::to_compact(highlights));
  auto done = stmt->run();
  ASSERT_TRUE(done) << done.error();
}

inline void insert_segment(Database& db, const std::string& meeting_id, const TranscriptSegment& s) {
  auto stmt = db.prepare(
      "INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker) VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, meeting_id).bind(2, s.start_seconds).bind(3, s.end_seconds).bind(4, s.text).bind(5, s.speaker);
  auto done = stmt->run();
  ASSERT_TRUE(done) << done.error();
}

// Jobs of other kinds are passed over. With several transcription jobs the first in the order of
// list_recent_jobs wins; with none the result is empty.
inline std::optional<ProcessingJob> find_job(Database& db, const std::string& meeting_id) {
  for (auto& job : list_recent_jobs(db))
    if (job.meeting_id == meeting_id && job.kind == "transcription") return job;
  return std::nullopt;
}

}  // namespace qv::test
