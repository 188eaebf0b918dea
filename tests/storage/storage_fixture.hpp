#pragma once
// A meeting library in a temporary folder and small helpers to fill it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.hpp"
#include "storage/meeting_database.hpp"
#include "tests/support/test_support.hpp"

namespace qv::test {

// Runs SQL that must succeed.
inline void exec(Database& db, const std::string& sql) {
  auto s = db.execute(sql);
  ASSERT_TRUE(s) << sql << ": " << s.error();
}

// The first column of the first row as text ("NULL" for NULL).
inline std::string scalar(Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return "prepare failed: " + stmt.error();
  auto row = stmt->step();
  if (!row) return "step failed: " + row.error();
  if (!*row) return "no row";
  return stmt->text(0).value_or("NULL");
}

inline void insert_meeting(Database& db, const std::string& id, const std::string& status = "ready",
                           const std::string& started_at = "2026-01-01T10:00:00+00:00",
                           const std::string& mic = "", const std::string& sys = "",
                           const std::optional<std::string>& mixed = std::nullopt) {
  auto stmt = db.prepare(
      "INSERT INTO meetings (id, title, status, started_at, microphone_path, system_audio_path, mixed_audio_path, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?4)");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, id).bind(2, "Meeting " + id).bind(3, status).bind(4, started_at).bind(5, mic).bind(6, sys).bind(7, mixed);
  auto s = stmt->run();
  ASSERT_TRUE(s) << s.error();
}

inline void insert_segment(Database& db, const std::string& meeting_id, double start, const std::string& text,
                           const std::optional<std::string>& speaker = std::nullopt) {
  auto stmt = db.prepare(
      "INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker) VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, meeting_id).bind(2, start).bind(3, start + 1.0).bind(4, text).bind(5, speaker);
  auto s = stmt->run();
  ASSERT_TRUE(s) << s.error();
}

// A library of `meetings` ready meetings with a transcript each, closed again: big enough that
// its meeting pages lie in the middle of the file.
inline void write_large_library(const std::filesystem::path& path, int meetings) {
  auto opened = open_meeting_database(path);
  ASSERT_TRUE(opened && !opened->library_error);
  Database& db = opened->connection;
  exec(db, "BEGIN");
  for (int i = 0; i < meetings; ++i) {
    char started[40];
    std::snprintf(started, sizeof started, "2025-%02d-%02dT%02d:%02d:00+00:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    insert_meeting(db, "m" + std::to_string(i), "ready", started);
  }
  exec(db, "UPDATE meetings SET transcript = printf('%.*c', 600, 'x')");
  exec(db, "COMMIT");
}

// Overwrites `pages` pages of 4096 bytes in the middle of the file, as a failing disk might.
inline void damage_middle_pages(const std::filesystem::path& path, int pages) {
  std::string bytes = read_file(path);
  const std::size_t first = (bytes.size() / 4096 / 2) * 4096;
  ASSERT_LE(first + pages * 4096u, bytes.size());
  for (std::size_t i = first; i < first + pages * 4096u; ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 31));
  write_file(path, bytes);
}

// A fresh library file in its own folder, opened as at start-up.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_meeting_database(dir_ / "meetings.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_FALSE(opened->library_error) << *opened->library_error;
    db_ = std::move(opened->connection);
  }

  TempHome home_;
  TempDir dir_;
  Database db_;
};

}  // namespace qv::test
