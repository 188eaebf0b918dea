/*
 * Tests where the data folder and the models folder lie, how files of the legacy folder move into
 * the data folder, and how model ids map to folders. The folder tests work in a temporary home and
 * steer the lookup through environment variables. A move test lays out files on one or both sides,
 * calls migrate_legacy_data_folder, then looks at both sides, because a file that must not move
 * has to be still in the old place and absent from the new one.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/data_folders.hpp"
#include "app/support/log.hpp"
#include "models/model_catalog.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using test::EnvOverride;
using test::read_file;
using test::write_file;

// The steps build on one another: nothing on disk, then a roaming folder without a database, then
// one with it. An empty meetings.sqlite3 is enough, so the choice rests on the file's presence and
// not on its content.
TEST(DataFolders, ChoiceOfTheDataFolder) {
  test::TempHome home;
  const fs::path local = home.local_data() / "quorvane";
  const fs::path roaming = home.roaming_data() / "quorvane";
  EXPECT_EQ(app_data_dir(), local);
  EXPECT_FALSE(fs::exists(local));  // only computed

  // A roaming folder with other files but no database is not chosen.
  write_file(roaming / "update_check.json", "{}");
  EXPECT_EQ(app_data_dir(), local);
  // Once the database appears there, later calls answer the roaming folder.
  write_file(roaming / "meetings.sqlite3", "");
  EXPECT_EQ(app_data_dir(), roaming);

  // The models folder stays under the local data even now that the roaming folder is chosen for
  // the app data.
  EXPECT_EQ(models_dir(), home.local_data() / "corvind" / "models");
}

// Takes the variables away step by step. HOME has to go along with XDG_DATA_HOME, because the
// local data folder can be derived from either.
TEST(DataFolders, UnknownFoldersFallBack) {
  test::TempHome home;
  EnvOverride no_home("HOME", std::nullopt);
  EnvOverride no_data("XDG_DATA_HOME", std::nullopt);
  // Only the roaming folder is known.
  EXPECT_EQ(app_data_dir(), home.roaming_data() / "quorvane");
  // The models folder does not fall back to the roaming folder, which is still known here, but
  // goes straight to the current directory.
  EXPECT_EQ(models_dir(), fs::path(".") / "corvind" / "models");
  // Declared only here because an override acts from its construction on; the checks above need
  // the roaming folder known.
  EnvOverride no_config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(app_data_dir(), fs::path(".") / "quorvane");
}

// GoogleTest builds a new fixture object for each test, so every test gets its own home. legacy()
// and data() only compute paths; a test creates the files it needs.
class LegacyMove : public ::testing::Test {
 protected:
  fs::path legacy() const { return home_.roaming_data() / "harbelune"; }
  fs::path data() const { return home_.local_data() / "quorvane"; }
  test::TempHome home_;
};

// Each file has its own content, so a file that landed under another's name would show. The
// capture opens before the move to prove that a full move logs no warning.
TEST_F(LegacyMove, DatabaseSetAndAudioMoveIntoAnEmptyDataFolder) {
  write_file(legacy() / "meetings.sqlite3", "db");
  write_file(legacy() / "meetings.sqlite3-shm", "shm");
  write_file(legacy() / "meetings.sqlite3-wal", "wal");
  write_file(legacy() / "meetings" / "2026-01-02 0930 Standup" / "microphone.wav", "RIFF");
  log::Capture capture;
  migrate_legacy_data_folder(data());
  EXPECT_EQ(read_file(data() / "meetings.sqlite3"), "db");
  EXPECT_EQ(read_file(data() / "meetings.sqlite3-shm"), "shm");
  EXPECT_EQ(read_file(data() / "meetings.sqlite3-wal"), "wal");
  EXPECT_EQ(read_file(data() / "meetings" / "2026-01-02 0930 Standup" / "microphone.wav"), "RIFF");
  EXPECT_FALSE(fs::exists(legacy() / "meetings.sqlite3"));
  EXPECT_FALSE(fs::exists(legacy() / "meetings"));
  EXPECT_EQ(capture.count(log::Level::Warn), 0u);
}

// Without a legacy database the audio still moves, and the data folder is created for it.
TEST_F(LegacyMove, OnlyTheAudioFolder) {
  write_file(legacy() / "meetings" / "a.wav", "a");
  migrate_legacy_data_folder(data());
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_EQ(read_file(data() / "meetings" / "a.wav"), "a");
  EXPECT_FALSE(fs::exists(data() / "meetings.sqlite3"));
}

// SQLite applies a -wal file to the database beside it, so one from another database could damage
// it. Any one of the three names in the data folder must therefore hold back the whole legacy set.
TEST_F(LegacyMove, WriteAheadFilesNeverLandBesideAnotherDatabase) {
  struct Case {
    const char* name;
    std::vector<const char*> in_data;  // names already in the data folder
  };
  const Case cases[] = {
      {"data folder has its own database", {"meetings.sqlite3"}},
      {"data folder has a stray -wal", {"meetings.sqlite3-wal"}},
      {"data folder has a stray -shm", {"meetings.sqlite3-shm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, hiding the fixture's, so files of one case cannot block the move
    // in the next.
    test::TempHome home;
    const fs::path legacy = home.roaming_data() / "harbelune";
    const fs::path data = home.local_data() / "quorvane";
    for (const char* name : {"meetings.sqlite3", "meetings.sqlite3-shm", "meetings.sqlite3-wal"})
      write_file(legacy / name, std::string("legacy ") + name);
    for (const char* name : c.in_data) write_file(data / name, "current");
    migrate_legacy_data_folder(data);
    for (const char* name : {"meetings.sqlite3", "meetings.sqlite3-shm", "meetings.sqlite3-wal"}) {
      EXPECT_EQ(read_file(legacy / name), std::string("legacy ") + name) << name;
      // Compared as std::string, since comparing the char pointers would compare addresses. With
      // the stray -wal, for example, only that name may exist in the data folder afterwards.
      bool preexisting = std::find_if(c.in_data.begin(), c.in_data.end(),
                                      [&](const char* n) { return std::string(n) == name; }) != c.in_data.end();
      EXPECT_EQ(fs::exists(data / name), preexisting) << name;
    }
  }
}

// The two audio folders are not merged: when the data folder already has one, the old recordings
// stay where they are.
TEST_F(LegacyMove, ExistingAudioFolderIsKept) {
  write_file(legacy() / "meetings" / "old.wav", "old");
  write_file(data() / "meetings" / "new.wav", "new");
  migrate_legacy_data_folder(data());
  EXPECT_TRUE(fs::exists(legacy() / "meetings" / "old.wav"));
  EXPECT_FALSE(fs::exists(data() / "meetings" / "old.wav"));
}

// The first call must not even create the data folder, so it runs before any legacy file is
// written. The second passes the legacy folder as its own target, which must leave the database in
// place.
TEST_F(LegacyMove, NothingToDo) {
  migrate_legacy_data_folder(data());  // no legacy folder
  EXPECT_FALSE(fs::exists(data()));
  write_file(legacy() / "meetings.sqlite3", "db");
  migrate_legacy_data_folder(legacy());  // the same folder
  EXPECT_EQ(read_file(legacy() / "meetings.sqlite3"), "db");
}

TEST_F(LegacyMove, FailuresAreLoggedAndLeaveTheLegacyFiles) {
  write_file(legacy() / "meetings.sqlite3", "db");
  // A plain file in the parent's place makes creating the data folder fail without relying on
  // access rights, which would not stop a root user.
  write_file(home_.local_data(), "a file where the data folder's parent should be");
  log::Capture capture;
  migrate_legacy_data_folder(data());
  EXPECT_TRUE(capture.contains(log::Level::Warn, "quorvane::meeting", "Failed to prepare Quorvane data directory: "));
  EXPECT_EQ(read_file(legacy() / "meetings.sqlite3"), "db");
}

TEST(LegacyMoveAcrossDevices, RenamesThatFailAreLoggedAndNothingIsCopied) {
  // A move is a rename: with the legacy folder on another file system it fails and is logged.
  test::TempHome home;
  // Lends only its unique name to the folder under /dev/shm, so that test runs do not meet there.
  test::TempDir other;  // under /tmp
  std::error_code ec;
  fs::path shm_base = "/dev/shm";
  if (!fs::is_directory(shm_base, ec)) GTEST_SKIP() << "no /dev/shm";
  fs::path roaming = shm_base / ("quorvane-legacy-" + other.path().filename().string());
  // This folder lies outside the temporary home and needs its own removal. The destructor also
  // runs when the test skips or stops early, and the error_code form keeps it from throwing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { std::error_code e; fs::remove_all(p, e); }
  } cleanup{roaming};
  EnvOverride config("XDG_CONFIG_HOME", roaming.string());
  const fs::path legacy = roaming / "harbelune";
  write_file(legacy / "meetings.sqlite3", "db");
  write_file(legacy / "meetings.sqlite3-wal", "wal");
  write_file(legacy / "meetings" / "x.wav", "x");
  const fs::path data = home.local_data() / "quorvane";
  log::Capture capture;
  migrate_legacy_data_folder(data);
  // Whether the two places share a file system shows only by trying: if the database arrived, the
  // rename worked and there is no failure to test.
  if (fs::exists(data / "meetings.sqlite3")) GTEST_SKIP() << "/dev/shm is on the same file system";
  EXPECT_TRUE(capture.contains(log::Level::Warn, "quorvane::meeting", "Failed to move legacy meetings.sqlite3: "));
  // The audio move is tried even though the database move failed, so both warnings appear.
  EXPECT_TRUE(capture.contains(log::Level::Warn, "quorvane::meeting", "Failed to move legacy meeting audio: "));
  EXPECT_EQ(read_file(legacy / "meetings.sqlite3"), "db");
  EXPECT_EQ(read_file(legacy / "meetings.sqlite3-wal"), "wal");
  // The -wal must stay with its database, as it may hold changes not yet written into the main
  // file.
  EXPECT_FALSE(fs::exists(data / "meetings.sqlite3-wal"));
  EXPECT_TRUE(fs::exists(legacy / "meetings" / "x.wav"));
}

TEST(ModelCatalog, EntriesAndFolders) {
  auto catalog = model_catalog();
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog[0].id, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(catalog[0].name, "Parakeet V3 \u00B7 Medium quality");
  EXPECT_EQ(catalog[1].id, "parakeet-tdt-0.6b-v3-quality");
  EXPECT_EQ(catalog[1].name, "Parakeet V3 \u00B7 High quality");
  EXPECT_FALSE(catalog[1].sha256);
  // An absent checksum leaves its key out of the JSON entirely, where the meeting records would
  // write null.
  EXPECT_EQ(json::to_compact(model_info_to_json(catalog[1])).find("sha256"), std::string::npos);

  const fs::path models = "/m";
  EXPECT_EQ(model_dir_for(models, "parakeet-tdt-0.6b-v3"), "/m/parakeet-v3-int8");
  EXPECT_EQ(model_dir_for(models, "parakeet-tdt-0.6b-v3-quality"), "/m/parakeet-v3-fp32");
  // Catalog ids map to fixed folder names; any other id becomes the folder name as it stands. The
  // match is case-sensitive, so this spelling counts as unknown.
  EXPECT_EQ(model_dir_for(models, "Parakeet-TDT-0.6b-v3"), "/m/Parakeet-TDT-0.6b-v3");
  EXPECT_EQ(model_dir_for(models, "moonshine-base"), "/m/moonshine-base");
  EXPECT_TRUE(is_catalog_model_id("parakeet-tdt-0.6b-v3-quality"));
  // Only the exact id counts: other case, a trailing blank, a leading path part and empty text are
  // all refused.
  for (const char* id : {"Parakeet-TDT-0.6b-v3", "parakeet-tdt-0.6b-v3 ", "../parakeet-tdt-0.6b-v3", ""})
    EXPECT_FALSE(is_catalog_model_id(id)) << id;
}

}  // namespace
}  // namespace qv
