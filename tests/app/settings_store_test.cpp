/*
 * Runs the loading and saving of settings.json against real files in a temporary home. Depending
 * on what it finds, a load writes the defaults, only reads, replaces retired values, repairs
 * single values after keeping a copy, or serves the defaults and leaves the file alone. A save
 * writes and syncs a temporary file in the same folder, then renames it over the old one. These
 * steps go through FileOps, so a test can make one step fail or count its calls. The tests compare
 * the returned record with the bytes on disk, since a failed save leaves the two apart.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/settings_json.hpp"
#include "app/settings_store.hpp"
#include "app/support/file_ops.hpp"
#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "processing/note_prompts.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using fileops::FailingFileOps;
using fileops::Step;
using test::read_file;
using test::write_file;

// Earlier default prompts as older versions wrote them.
const std::string kS1 =
    "Summarize this meeting in the transcript's language. Return only 3-5 short Markdown bullets covering the "
    "purpose, key points, decisions, and unresolved issues. Omit empty categories and repeated details. Use only "
    "stated facts; do not add names, owners, or deadlines.";
// The upgrade compares whole texts byte by byte, so a changed space or line break here would turn
// this into a user's own text that is left alone.
const std::string kS2 =
    "You will receive a meeting transcript. Create a concise, factual summary that helps someone understand the "
    "meeting without reading the full transcript.\n\nInclude:\n- A short overview of what the meeting was "
    "about\n- The key topics discussed\n- Decisions that were actually made\n- Important unresolved questions or "
    "follow-ups\n\nDo not invent facts, decisions, names, owners, or deadlines. Clearly say when something was "
    "not specified.";
const std::string kA1 =
    "Extract only explicit tasks or commitments from this meeting. Return only a Markdown checklist in the "
    "transcript's language, one short line per task: - [ ] Task \u2014 Owner \u2014 Due date. Use 'Unassigned' "
    "or 'No date' when missing. If there are no tasks, return: No action items. Do not include suggestions, "
    "discussion, headings, or extra commentary.";
const std::string kA2 =
    "You will receive a meeting transcript. Extract only concrete action items and commitments.\n\nFor every "
    "action item, provide:\n- Task\n- Owner\n- Due date\n- Relevant context\n\nReturn a clean Markdown "
    "checklist. If the owner or due date was not stated, write \u2018Not specified\u2019. Do not turn "
    "suggestions or general discussion into tasks, and do not invent details.";

// Gives each test a home of its own. load_settings() takes no path and finds the file through that
// home, while path() names the same file for the test to write and read directly.
class SettingsFile : public ::testing::Test {
 protected:
  fs::path path() const { return home_.local_data() / "quorvane" / "settings.json"; }
  fs::path folder() const { return path().parent_path(); }

  // The folder's entries other than settings.json (temporary files left behind).
  std::vector<std::string> strays() const {
    // The folder must exist, as the iterator throws otherwise. The order of the entries is
    // unspecified, so a test expecting more than one sorts them first.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().filename() != "settings.json") out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Writes the pretty defaults with one key replaced by a JSON value.
  void write_with(const std::string& key, const json::Json& value) {
    // Works on the JSON value and writes the file directly, past save_settings, so a retired value
    // reaches the disk as given.
    json::Json doc = settings_to_value(default_settings());
    doc[key] = value;
    write_file(path(), json::to_pretty(doc));
  }

  test::TempHome home_;
};

TEST_F(SettingsFile, PathIsUnderTheLocalDataFolder) { EXPECT_EQ(settings_path(), path()); }

TEST_F(SettingsFile, MissingFileIsCreatedFromTheDefaults) {
  Settings s = load_settings();
  EXPECT_EQ(settings_to_compact(s), settings_to_compact(default_settings()));
  EXPECT_EQ(read_file(path()), settings_to_pretty(default_settings()));
  EXPECT_TRUE(strays().empty());
}

// A stored value that equals a retired default is replaced and the file saved, while a prompt that
// differs by a single space is kept and causes no write. Each case writes the whole file anew, so
// the cases do not depend on one another.
TEST_F(SettingsFile, UpgradeOfEarlierDefaults) {
  const NotePrompts& now = builtin_note_prompts();
  ASSERT_EQ(kS1.size(), 266u);
  ASSERT_EQ(kS2.size(), 428u);
  ASSERT_EQ(kA1.size(), 347u);
  ASSERT_EQ(kA2.size(), 357u);
  // The split form turns some of the spaces between sentences into newlines. One character
  // replaces one, so the sizes stay 266 and 347; the checks below show which sentence ends are
  // split and which keep their space.
  const std::string s1_split = line_split_form(kS1);
  const std::string a1_split = line_split_form(kA1);
  ASSERT_EQ(s1_split.size(), 266u);
  ASSERT_EQ(a1_split.size(), 347u);
  EXPECT_NE(s1_split.find("language.\nReturn"), std::string::npos);
  EXPECT_NE(s1_split.find("issues.\nOmit"), std::string::npos);
  EXPECT_NE(s1_split.find("repeated details. Use only"), std::string::npos);
  EXPECT_NE(a1_split.find("when missing. If there"), std::string::npos);

  struct Case {
    std::string key;
    json::Json stored;
    json::Json expected;
    bool saved;
  };
  // Prompts match only under their own key: the old action item text stored as the summary stays.
  // Old shortcuts match with case, so cmdorctrl+shift+r is kept. A model name outside the accepted
  // ones, or spelled with other capitals, gives way to the default. The switches in the last three
  // cases are forced off.
  const Case cases[] = {
      {"meeting_summary_prompt", kS1, now.summary, true},
      {"meeting_summary_prompt", kS2, now.summary, true},
      {"meeting_summary_prompt", s1_split, now.summary, true},
      {"meeting_summary_prompt", kS1 + " ", kS1 + " ", false},
      {"meeting_summary_prompt", kA1, kA1, false},
      {"meeting_action_items_prompt", kA1, now.action_items, true},
      {"meeting_action_items_prompt", kA2, now.action_items, true},
      {"meeting_action_items_prompt", a1_split, now.action_items, true},
      {"meeting_action_items_prompt", kS1, kS1, false},
      {"meeting_action_items_prompt", now.action_items, now.action_items, false},
      {"record_shortcut", "CmdOrCtrl+Shift+R", "CmdOrCtrl+Alt+R", true},
      {"record_shortcut", "cmdorctrl+shift+r", "cmdorctrl+shift+r", false},
      {"highlight_shortcut", "CmdOrCtrl+Shift+H", "CmdOrCtrl+Alt+Shift+H", true},
      {"model", "parakeet-tdt-0.6b-v3-quality", "parakeet-tdt-0.6b-v3-quality", false},
      {"model", "moonshine-base", "parakeet-tdt-0.6b-v3", true},
      {"model", "Parakeet-TDT-0.6b-v3", "parakeet-tdt-0.6b-v3", true},
      {"engine_type", "moonshine", "parakeet", true},
      {"meeting_live_transcription_enabled", true, false, true},
      {"speaker_detection_enabled", true, false, true},
      {"ai_meeting_titles_enabled", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.stored.dump());
    write_with(c.key, c.stored);
    const std::string before = read_file(path());
    FailingFileOps counting(Step::CreateTemp, 0);  // only counts
    Settings s = load_settings_from(path(), counting);
    EXPECT_EQ(settings_to_value(s)[c.key], c.expected);
    // A save begins by creating a temporary file, so no such call means that no save was tried,
    // not just that one failed.
    EXPECT_EQ(counting.calls(Step::CreateTemp) > 0, c.saved);
    if (c.saved) {
      EXPECT_EQ(read_file(path()), settings_to_pretty(s));
    } else {
      EXPECT_EQ(read_file(path()), before);
    }
  }
  EXPECT_TRUE(strays().empty());
}

TEST_F(SettingsFile, CurrentFileIsOnlyRead) {
  Settings custom = default_settings();
  custom.theme = "dark";
  custom.recording_directory = "/srv/meetings";
  ASSERT_TRUE(save_settings(custom, path()));
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  FailingFileOps counting(Step::CreateTemp, 0);
  Settings s = load_settings_from(path(), counting);
  EXPECT_EQ(settings_to_compact(s), settings_to_compact(custom));
  EXPECT_EQ(counting.calls(Step::CreateTemp), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  // A save renames a new file into place, which would change the inode; writing into the old file
  // would change its modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(SettingsFile, RepairLaysStoredKeysOverTheDefaults) {
  // No meeting_quick_actions (required), a retired switch on, an unknown key, and S1.
  write_file(path(), R"({"model":"parakeet-tdt-0.6b-v3-quality","engine_type":"parakeet",
    "model_unload_timeout":30,"hide_dock_icon":true,"meeting_live_transcription_enabled":true,
    "speaker_detection_enabled":false,"meeting_local_notes_enabled":false,"theme":"dark",
    "meeting_summary_prompt":")" + kS1 + R"(","meeting_action_items_prompt":"mine","from_the_future":{"k":1,"k":2}})");
  // The missing required key makes the direct read fail. The load then starts from the defaults
  // and lays each stored key it knows over them, so the missing one ends up with its default, and
  // saves the outcome.
  Settings s = load_settings();
  EXPECT_EQ(s.meeting_quick_actions, default_settings().meeting_quick_actions);
  EXPECT_EQ(s.model, "parakeet-tdt-0.6b-v3-quality");
  EXPECT_EQ(s.model_unload_timeout, 30u);
  EXPECT_TRUE(s.hide_dock_icon);
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.meeting_action_items_prompt, "mine");
  EXPECT_FALSE(s.meeting_live_transcription_enabled);
  // The repair only normalises: the earlier default survives this start...
  EXPECT_EQ(s.meeting_summary_prompt, kS1);
  const std::string saved = read_file(path());
  EXPECT_EQ(saved, settings_to_pretty(s));
  EXPECT_EQ(saved.find("from_the_future"), std::string::npos);
  // ...and is replaced at the next one, when the file reads directly.
  EXPECT_EQ(load_settings().meeting_summary_prompt, builtin_note_prompts().summary);
}

// These texts are valid JSON but hold no keys that could be kept, so they are written over, unlike
// the broken texts in the next test.
TEST_F(SettingsFile, NonObjectJsonIsReplacedByTheDefaults) {
  for (const char* text : {"42", "\"settings\"", "[1,2]", "null"}) {
    SCOPED_TRACE(text);
    write_file(path(), text);
    Settings s = load_settings();
    EXPECT_EQ(settings_to_compact(s), settings_to_compact(default_settings()));
    EXPECT_EQ(read_file(path()), settings_to_pretty(default_settings()));
  }
}

TEST_F(SettingsFile, UnusableFilesAreLeftUntouched) {
  const std::string good = settings_to_pretty(default_settings());
  // The pretty text ends in a newline and a brace; taking off both leaves room for one more
  // member. With 200 arrays inside the object the text goes past the 127 levels the reader
  // accepts.
  std::string deep = good.substr(0, good.size() - 2) + ",\n  \"x\": " + std::string(200, '[') +
                     std::string(200, ']') + "\n}";
  // Each of these fails as a whole, so there are no single values to repair. An empty file counts
  // as broken and not as missing: it is not filled with the defaults.
  const std::string cases[] = {
      good.substr(0, good.size() - 1) + "\"hide_dock_icon\": \"true\"}",  // not even JSON: missing comma
      good + "\n// edited by hand",
      good + "}",
      "\xEF\xBB\xBF" + good,
      "{\"theme\":\"dark\",\"theme\":\"light\"}",
      deep,
      "",
      "{\"model\": \"parakeet",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size() > 60 ? bytes.substr(bytes.size() - 60) : bytes);
    write_file(path(), bytes);
    log::Capture capture;
    Settings s = load_settings();
    EXPECT_EQ(settings_to_compact(s), settings_to_compact(default_settings()));
    EXPECT_EQ(read_file(path()), bytes);
    EXPECT_TRUE(capture.contains(log::Level::Error, "quorvane::settings",
                                 "Could not read settings at " + path().string() +
                                     "; using defaults without overwriting the file"));
    EXPECT_TRUE(strays().empty());
  }
}

// One value that cannot be read costs that value alone: the others are kept, the file as found
// is kept beside it before it is written over, and the page is told once.
TEST_F(SettingsFile, UnreadableValueIsResetAloneAndTheFileKept) {
  // Four values differ from the defaults, so a repair that reset more than the damaged key would
  // show.
  auto custom = [] {
    json::Json v = settings_to_value(default_settings());
    v["recording_directory"] = "/srv/meetings";
    v["meeting_custom_prompts"] = json::Json::array({{{"id", "c1"}, {"name", "Risks"}, {"prompt", "List risks."}}});
    v["theme"] = "dark";
    v["audio_retention_count"] = 5;
    return v;
  };
  struct Case {
    std::string key;
    std::string raw;  // the value's bytes in the file
  };
  // The unit of repair is the top-level key: the 7 among the quick actions resets the whole list,
  // not just that element. 4294967296 is 2^32, one above the range of the count, and 1e308 lies
  // far beyond it.
  const Case cases[] = {
      {"theme", "3"},
      {"model_unload_timeout", "\"600\""},
      {"model_unload_timeout", "-1"},
      {"audio_retention_count", "4294967296"},
      {"audio_retention_count", "1e308"},
      {"hide_dock_icon", "\"true\""},
      {"record_shortcut", "\"Ctrl+\xC3\x28\""},  // not UTF-8
      {"meeting_quick_actions", "[\"summary_prompt\", 7]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.raw);
    // A copy kept by the case before would take the first name and show up among the strays.
    fs::remove_all(folder());
    fs::create_directories(folder());
    json::Json doc = custom();
    doc[c.key] = "@@";
    std::string bytes = json::to_pretty(doc);
    // Bytes that are not UTF-8 cannot be written through the JSON value, so a placeholder is
    // written first and its four bytes, quotes included, are exchanged for the raw ones.
    bytes.replace(bytes.find("\"@@\""), 4, c.raw);
    write_file(path(), bytes);

    std::optional<std::string> notice;
    Settings s = load_settings(&notice);
    json::Json expected = custom();
    expected[c.key] = settings_to_value(default_settings())[c.key];
    EXPECT_EQ(settings_to_value(s), expected);
    EXPECT_EQ(s.recording_directory, "/srv/meetings");
    ASSERT_EQ(s.meeting_custom_prompts.size(), 1u);
    EXPECT_EQ(read_file(path()), settings_to_pretty(s));
    const fs::path kept = kept_settings_copy_path(path(), 1);
    EXPECT_EQ(read_file(kept), bytes);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, "Some settings could not be read and were reset to their defaults (" + c.key +
                           "). The file as it was is kept at " + kept.string() + ".");
    // The repaired file reads directly: no second copy, no second notice.
    std::optional<std::string> again;
    EXPECT_EQ(settings_to_value(load_settings(&again)), expected);
    EXPECT_FALSE(again);
    EXPECT_EQ(strays(), std::vector<std::string>{"settings.json.unreadable"});
  }
}

TEST_F(SettingsFile, KeptCopiesAreNeverOverwrittenNorRepeated) {
  // The damage is always the theme; the argument goes into recording_directory and serves to make
  // the files differ in their bytes.
  auto bad = [](const std::string& theme) {
    json::Json v = settings_to_value(default_settings());
    v["theme"] = 3;
    v["recording_directory"] = theme;
    return json::to_pretty(v);
  };
  write_file(path(), bad("/a"));
  load_settings();
  write_file(path(), bad("/b"));
  load_settings();
  write_file(path(), bad("/b"));  // the same damage again: already kept
  load_settings();
  // Copies are told apart by content: /a and /b get a name each, and the second /b finds its bytes
  // already kept and adds none.
  EXPECT_EQ(read_file(kept_settings_copy_path(path(), 1)), bad("/a"));
  EXPECT_EQ(read_file(kept_settings_copy_path(path(), 2)), bad("/b"));
  auto left = strays();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"settings.json.unreadable", "settings.json.unreadable-2"}));

  // With every name taken by other content, the file is left as it is and the values serve.
  for (int n = 1; n <= 9; ++n) write_file(kept_settings_copy_path(path(), n), "other " + std::to_string(n));
  write_file(path(), bad("/c"));
  // The file is written over only once its bytes are kept. With all nine names taken no copy can
  // be made, so the repair stays in memory and the next load meets the same damage.
  Settings s = load_settings();
  EXPECT_EQ(s.recording_directory, "/c");
  EXPECT_EQ(s.theme, "system");
  EXPECT_EQ(read_file(path()), bad("/c"));
}

TEST_F(SettingsFile, FolderNamedLikeTheFileIsLeftAlone) {
  fs::create_directories(path() / "inner");
  log::Capture capture;
  Settings s = load_settings();
  EXPECT_EQ(s.model, "parakeet-tdt-0.6b-v3");
  EXPECT_TRUE(fs::is_directory(path() / "inner"));
  // Exactly one error: the failed read is logged and no second failure follows, as one from trying
  // to save over the folder would.
  EXPECT_EQ(capture.count(log::Level::Error), 1u);
}

TEST_F(SettingsFile, SaveFailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
  Settings old_settings = default_settings();
  old_settings.theme = "light";
  ASSERT_TRUE(save_settings(old_settings, path()));
  const std::string before = read_file(path());
  Settings next = default_settings();
  next.theme = "dark";

  const std::string denied = os_error_text(EACCES);
  const std::string no_space = os_error_text(ENOSPC);
  const std::string io = os_error_text(EIO);
  struct Case {
    Step step;
    int error;
    std::string expected_prefix;
  };
  // Failures to create or write name the temporary file, whose ending is made up by the save, so
  // only the start of the message is compared. The sync error carries no path, and the rename has
  // a message of its own.
  const Case cases[] = {
      {Step::CreateTemp, EACCES, "Could not save settings: " + denied + " at path \"" + folder().string() + "/.tmp"},
      {Step::Write, ENOSPC, "Could not save settings: " + no_space + " at path \"" + folder().string() + "/.tmp"},
      {Step::Sync, EIO, "Could not save settings: " + io},
      {Step::Rename, EACCES, "Could not replace the settings file: failed to persist temporary file: " + denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    FailingFileOps ops(c.step, c.error);
    auto saved = save_settings(next, path(), ops);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(c.expected_prefix)) << saved.error();
    // The target is touched by the rename alone, so a failure at or before it leaves the old
    // bytes; the temporary file has to be removed on each of these paths.
    EXPECT_EQ(read_file(path()), before);
    EXPECT_TRUE(strays().empty());
  }
  // Sync failures end exactly at their cause.
  FailingFileOps sync_fails(Step::Sync, EIO);
  EXPECT_EQ(save_settings(next, path(), sync_fails).error(), "Could not save settings: " + io);

  // A failed fsync of the folder after the rename: the new content is in place, so it is saved.
  FailingFileOps folder_sync_fails(Step::SyncFolder, EIO);
  EXPECT_TRUE(save_settings(next, path(), folder_sync_fails));
  EXPECT_EQ(read_file(path()), settings_to_pretty(next));
}

TEST_F(SettingsFile, SaveRetriesTakenNamesAndGivesUpAfterMany) {
  // The first name is taken: the second is used.
  FailingFileOps two_taken(Step::CreateTemp, EEXIST, fileops::posix_file_ops(), 1);
  // The last argument limits the failure to the first call, so the second name goes through to the
  // real file system.
  ASSERT_TRUE(save_settings(default_settings(), path(), two_taken));
  EXPECT_EQ(two_taken.calls(Step::CreateTemp), 2);

  FailingFileOps all_taken(Step::CreateTemp, EEXIST);
  auto saved = save_settings(default_settings(), path(), all_taken);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Could not save settings: too many temporary files exist");
  // A taken name is retried, but not without end: after 65'536 tries the save gives up with an
  // error of its own.
  EXPECT_EQ(all_taken.calls(Step::CreateTemp), 65'536);
  EXPECT_TRUE(strays().empty());
}

// A file cannot be renamed onto a folder, so the save fails only after the temporary file is
// written, and must still remove that file.
TEST_F(SettingsFile, SaveOntoAFolderFailsToReplace) {
  fs::create_directories(path() / "keep");
  auto saved = save_settings(default_settings(), path());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Could not replace the settings file: failed to persist temporary file: "))
      << saved.error();
  EXPECT_TRUE(fs::is_directory(path() / "keep"));
  EXPECT_TRUE(strays().empty());
}

TEST_F(SettingsFile, SaveFolderErrors) {
  EXPECT_EQ(save_settings(default_settings(), "settings.json").error(), "The settings file has no parent directory");
  write_file(home_.home() / "plain-file", "x");
  auto saved = save_settings(default_settings(), home_.home() / "plain-file" / "quorvane" / "settings.json");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Could not create the settings folder: ")) << saved.error();
  // A missing folder is created with its parents.
  EXPECT_TRUE(save_settings(default_settings(), home_.home() / "a" / "b" / "settings.json"));
}

// The retired shortcut makes the load save, and that save fails. The caller still gets the
// upgraded record while the file keeps the old value, so the next load will upgrade it again.
TEST_F(SettingsFile, FailedSaveAtLoadIsLoggedAndTheSettingsStand) {
  write_with("record_shortcut", "CmdOrCtrl+Shift+R");
  const std::string before = read_file(path());
  FailingFileOps ops(Step::Write, ENOSPC);
  log::Capture capture;
  Settings s = load_settings_from(path(), ops);
  EXPECT_EQ(s.record_shortcut, "CmdOrCtrl+Alt+R");
  EXPECT_EQ(read_file(path()), before);
  EXPECT_TRUE(capture.contains(log::Level::Error, "quorvane::settings", "Could not save settings: "));
}

// Ends the process in the middle of a save, after the temporary file is written.
class KilledBeforeFlush : public fileops::FileOps {
 public:
  std::expected<int, int> create_exclusive(const fs::path& path) override {
    return fileops::posix_file_ops().create_exclusive(path);
  }
  int write_all(int fd, std::string_view bytes) override { return fileops::posix_file_ops().write_all(fd, bytes); }
  // Called after the content is written and before the rename. SIGKILL cannot be caught, so no
  // clean-up runs and the temporary file stays.
  int sync(int) override {
    ::raise(SIGKILL);
    return EIO;
  }
  int close(int fd) override { return fileops::posix_file_ops().close(fd); }
  int rename(const fs::path& from, const fs::path& to) override { return fileops::posix_file_ops().rename(from, to); }
  int sync_folder(const fs::path& folder) override { return fileops::posix_file_ops().sync_folder(folder); }
  int remove(const fs::path& path) override { return fileops::posix_file_ops().remove(path); }
};

TEST_F(SettingsFile, TemporaryFilesOfKilledSavesAreRemovedAtTheNextLoad) {
  Settings custom = default_settings();
  custom.theme = "dark";
  ASSERT_TRUE(save_settings(custom, path()));
  for (int i = 0; i < 3; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The save runs in a child because the kill ends the whole process. Should the child live on,
    // _exit ends it there and keeps it from running the rest of the tests.
    if (child == 0) {
      KilledBeforeFlush ops;
      (void)save_settings(default_settings(), path(), ops);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  ASSERT_EQ(strays().size(), 3u);

  // Entries that only look alike stay: other names, a folder, and a link (neither it nor what
  // it points to is touched).
  const fs::path outside = home_.home() / "outside";
  write_file(outside, "keep");
  fs::create_symlink(outside, folder() / ".tmpLink01");
  fs::create_directory(folder() / ".tmpDir001");
  // Link01 and Dir001 above put six letters or digits after .tmp, so it is their kind that keeps
  // them. These are plain files that differ by name: five characters, eight, hyphens among six,
  // something before the dot, and capitals.
  const std::vector<std::string> kept_names = {".tmpShort", ".tmpTooLong1", ".tmp-bad-1", "x.tmpAbcdef",
                                               ".TMPAbcdef"};
  for (const auto& name : kept_names) write_file(folder() / name, "theirs");

  Settings s = load_settings();
  // The killed saves carried the defaults and never reached the rename, so the dark theme is still
  // there.
  EXPECT_EQ(s.theme, "dark");
  std::vector<std::string> left = strays();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept_names;
  expected.push_back(".tmpLink01");
  expected.push_back(".tmpDir001");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_file(outside), "keep");
}

// The result says whether the record was changed, so a second run on the same record returns
// false. The engine name is compared with case: Parakeet is rewritten and counts as a change.
TEST(SettingsRules, NormaliseReportsChanges) {
  Settings s = default_settings();
  EXPECT_FALSE(normalize_settings(s));
  s.engine_type = "Parakeet";
  EXPECT_TRUE(normalize_settings(s));
  EXPECT_EQ(s.engine_type, "parakeet");
  s.meeting_local_notes_enabled = true;
  EXPECT_TRUE(normalize_settings(s));
  EXPECT_FALSE(s.meeting_local_notes_enabled);
  EXPECT_FALSE(normalize_settings(s));
}

// The built-in names are known even with no custom prompts, an id such as custom_k3x only when the
// given list holds it. Names are compared with case, and an empty name is unknown.
TEST(SettingsRules, KnownNoteActions) {
  const std::vector<CustomPrompt> none;
  const std::vector<CustomPrompt> mine = {{"custom_k3x", "Mine", "Do it"}};
  EXPECT_TRUE(is_known_note_action("custom_prompt", none));
  EXPECT_TRUE(is_known_note_action("summary_prompt", none));
  EXPECT_TRUE(is_known_note_action("action_items_prompt", none));
  EXPECT_FALSE(is_known_note_action("Summary_Prompt", none));
  EXPECT_FALSE(is_known_note_action("custom_k3x", none));
  EXPECT_TRUE(is_known_note_action("custom_k3x", mine));
  EXPECT_FALSE(is_known_note_action("", mine));
}

}  // namespace
}  // namespace qv
