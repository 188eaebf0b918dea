// Summary templates through the command table: the built-ins, saving, deleting, and the
// exchange with text files, including the files an import must refuse and the places an export
// must not write.
#include <filesystem>

#include "app/data_folders.hpp"
#include "app/settings_store.hpp"
#include "processing/summary_templates.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Wraps the template commands so that tests pass plain values. Saving is expected to succeed and
// gives the stored template directly, while import and export hand back the whole Result because
// many tests look at their refusals.
class TemplateCommandsTest : public CommandTest {
 protected:
  // A failed save is reported here and yields a null value, so the error text appears before any
  // later check trips over the missing fields.
  json::Json save(json::Json t) {
    auto saved = call_with("save_summary_template", json::Json{{"template", std::move(t)}});
    EXPECT_TRUE(saved) << saved.error();
    return saved ? *saved : json::Json();
  }
  Result<json::Json> import(const fs::path& path) {
    return call_with("import_summary_template", json::Json{{"path", path.string()}});
  }
  Result<json::Json> export_to(const std::string& id, const fs::path& path) {
    return call_with("export_summary_template", json::Json{{"id", id}, {"path", path.string()}});
  }
  // Counts stored templates only: the built-ins are listed by the command but have no rows. The
  // number comes back as text.
  std::string count() { return scalar("SELECT count(*) FROM summary_templates"); }
};

// The blanks around the description are deliberate: they let a test see whether a field is trimmed
// or kept as typed.
json::Json user_template(const std::string& id, const std::string& name, const std::string& prompt) {
  return {{"id", id}, {"name", name}, {"description", " as typed "}, {"prompt", prompt}, {"built_in", false}};
}

TEST_F(TemplateCommandsTest, ListsSavesAndDeletes) {
  auto list = call("list_summary_templates");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"standard", "standup", "project", "retrospective", "client"}));
  // A prefix test on the compact text, which also fixes the key order: the id comes first, then
  // the name.
  EXPECT_EQ(json::to_compact((*list)[0]).rfind(R"({"id":"standard","name":"Standard meeting notes",)", 0), 0u);

  // A blank id gets a fresh UUID; saving again under it changes the same row.
  json::Json created = save(user_template("   ", "  Weekly  ", "  Summarize.  "));
  const std::string id = created["id"];
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  // Only the name is trimmed; the description and the prompt keep their outer blanks.
  EXPECT_EQ(created["name"], "Weekly");
  EXPECT_EQ(created["description"], " as typed ");
  EXPECT_EQ(created["prompt"], "  Summarize.  ");
  EXPECT_EQ(created["built_in"], false);
  json::Json renamed = save(user_template(id, std::string(100, 'n'), "Again."));
  // A name of 100 characters is cut to 80 and not refused.
  EXPECT_EQ(renamed["name"], std::string(80, 'n'));
  EXPECT_EQ(count(), "1");
  save(user_template("b-id", "b", "p"));
  save(user_template("A-id", "A", "p"));
  list = call("list_summary_templates");
  // Five built-ins and three stored templates make eight. The stored ones start at index 5 and are
  // ordered by name, not by time of saving: A was saved after b, and the template renamed to a row
  // of n's, saved first, comes last.
  ASSERT_EQ(list->size(), 8u);
  EXPECT_EQ((*list)[5]["name"], "A");
  EXPECT_EQ((*list)[6]["name"], "b");

  // Deleting clears the choice of every meeting that used the template, also for an id that is
  // only a built-in's; an unknown id is no error.
  insert_meeting(db(), "m1");
  insert_meeting(db(), "m2");
  exec(db(), "UPDATE meetings SET template_id = '" + id + "' WHERE id = 'm1'");
  exec(db(), "UPDATE meetings SET template_id = 'standard' WHERE id = 'm2'");
  for (const std::string& gone : {id, std::string("standard"), std::string("never-stored")}) {
    auto deleted = call_with("delete_summary_template", json::Json{{"id", gone}});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(deleted->is_null());
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM meetings WHERE template_id IS NULL"), "2");
  // Of the three stored rows only the first was deleted; A and b remain.
  EXPECT_EQ(count(), "2");
}

TEST_F(TemplateCommandsTest, SaveAndDeleteRefusals) {
  // This row shares its id with the built-in attempt below, so an overwrite that slipped through
  // would have something to damage.
  save(user_template("kept", "Kept", "p"));
  struct Row {
    json::Json args;
    std::string error;
  };
  const std::string lead = "invalid args `template` for command `save_summary_template`: ";
  json::Json built_in = user_template("kept", "Kept", "p");
  built_in["built_in"] = true;
  json::Json no_prompt = user_template("", "Name", "p");
  no_prompt.erase("prompt");
  // The first row is refused for its `built_in` flag, not its id, which belongs to a stored user
  // template. Blank means whitespace of any kind here: a tab in the name or a newline in the
  // prompt does not count as content.
  for (const Row& row : {
           Row{{{"template", built_in}}, "Built-in templates are read-only"},
           Row{{{"template", user_template("", " \t ", "p")}}, "Template name and prompt are required"},
           Row{{{"template", user_template("", "Name", "\n ")}}, "Template name and prompt are required"},
           Row{{{"template", no_prompt}}, lead + "missing field `prompt`"},
           Row{{{"template", nullptr}}, lead + "invalid type: null, expected struct SummaryTemplate"},
           Row{json::Json::object(),
               lead + "command save_summary_template missing required key template"},
       }) {
    auto answer = call_with("save_summary_template", row.args);
    ASSERT_FALSE(answer) << row.args.dump();
    EXPECT_EQ(answer.error(), row.error) << row.args.dump();
  }
  EXPECT_EQ(scalar("SELECT name FROM summary_templates"), "Kept");
  EXPECT_EQ(count(), "1");

  // The trigger makes SQLite abort the delete, which stands for any database failure; its message
  // must reach the caller unchanged.
  exec(db(), "CREATE TRIGGER keep BEFORE DELETE ON summary_templates BEGIN SELECT RAISE(ABORT, 'templates are kept'); END");
  EXPECT_EQ(refusal("delete_summary_template", R"({"id":"kept"})"), "templates are kept");
  // Unlike deleting, exporting an unknown id is an error.
  EXPECT_EQ(refusal("export_summary_template", R"({"id":"nobody","path":"/tmp/x"})"), "Template not found");
}

TEST_F(TemplateCommandsTest, ImportReadsNameDescriptionAndWholePrompt) {
  struct Row {
    const char* file;
    const char* name;
    const char* description;
  };
  // The name comes from the first level-one heading, which needs a blank after its single `#`, and
  // the description from the first plain line below it. In the second row `intro` stands above the
  // heading and is passed over, as are `## Part` and the empty line, leaving `First plain`.
  // Without such a heading the name falls back and the description stays empty, even when there is
  // body text.
  for (const Row& row : {
           Row{"# Weekly sync\n\nTeam status\nMore.\n", "Weekly sync", "Team status"},
           Row{"intro\r\n  #   Spaced title  \r\n## Part\r\n\r\n  First plain  \r\n", "Spaced title", "First plain"},
           Row{"## Only level two\n## Another\nbody", "Imported template", ""},
           Row{"#NoBlank\nSummarize it.", "Imported template", ""},
           Row{"# Heading only", "Heading only", ""},
       }) {
    const fs::path file = dir / "template.md";
    write_file(file, row.file);
    auto imported = import(file);
    ASSERT_TRUE(imported) << row.file << ": " << imported.error();
    EXPECT_EQ((*imported)["name"], row.name) << row.file;
    EXPECT_EQ((*imported)["description"], row.description) << row.file;
    // The prompt is the whole file byte for byte, with its heading and carriage returns.
    EXPECT_EQ((*imported)["prompt"], row.file);
    EXPECT_EQ((*imported)["built_in"], false);
  }
  // Each import is a new template.
  EXPECT_EQ(count(), "5");
  // The same path was imported each time, so the ids cannot depend on the file's location.
  EXPECT_EQ(scalar("SELECT count(DISTINCT id) FROM summary_templates"), "5");
}

TEST_F(TemplateCommandsTest, ImportRefusesFilesItCannotTake) {
  fs::create_directories(dir / "a-folder");
  write_file(dir / "empty.md", "");
  write_file(dir / "blank.md", " \r\n\t\n");
  // In Latin-1 the byte E9 is a complete letter, but in UTF-8 it opens a three-byte sequence. The
  // newline and the `s` that follow are no continuation bytes, so the text is invalid.
  write_file(dir / "latin1.md", "# Caf\xe9\nPr\xe9sentation");
  // The heading line adds 7 bytes to 1048576, which puts the file 7 bytes over the limit.
  write_file(dir / "huge.md", "# Huge\n" + std::string(1 << 20, 'x'));
  // Here the heading line takes 8 bytes and the filler 1048568, which gives exactly 1048576.
  write_file(dir / "limit.md", "# Limit\n" + std::string((1 << 20) - 8, 'x'));
  const std::string lead = "Could not read template: ";
  struct Row {
    fs::path path;
    std::string error;
  };
  // `/dev/zero` never ends, so it has to be refused for its kind before any attempt to read it
  // whole. The empty and blank files are read without trouble and then fail the same check as a
  // template saved without a prompt.
  for (const Row& row : {
           Row{dir / "missing.md", lead + "No such file or directory (os error 2)"},
           Row{dir / "a-folder", lead + "that path is a folder, not a file"},
           Row{"/dev/zero", lead + "that path is not a regular file"},
           Row{dir / "huge.md", lead + "the file is larger than 1 MiB"},
           Row{dir / "latin1.md", lead + "the file is not UTF-8 text"},
           Row{dir / "empty.md", "Template name and prompt are required"},
           Row{dir / "blank.md", "Template name and prompt are required"},
       }) {
    auto answer = import(row.path);
    ASSERT_FALSE(answer) << row.path;
    EXPECT_EQ(answer.error(), row.error) << row.path;
  }
  EXPECT_EQ(count(), "0");
  // Exactly 1 MiB is still taken.
  auto at_limit = import(dir / "limit.md");
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ((*at_limit)["name"], "Limit");
}

TEST_F(TemplateCommandsTest, ExportWritesThePromptAloneAndReadsBack) {
  const fs::path out = dir / "standard.md";
  write_file(out, "an older, much longer file that must be replaced entirely");
  auto written = export_to("standard", out);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->is_null());
  const std::string prompt = builtin_summary_templates().front().prompt;
  EXPECT_EQ(read_file(out), prompt);

  auto back = import(out);
  ASSERT_TRUE(back) << back.error();
  // The exported text holds no name, so the round trip loses it: the import falls back to its
  // default name and creates a new template beside the built-in.
  EXPECT_EQ((*back)["name"], "Imported template");
  EXPECT_EQ((*back)["prompt"], prompt);
  EXPECT_NE((*back)["id"], "standard");
}

TEST_F(TemplateCommandsTest, ExportNeverWritesIntoTheProgramsOwnFolders) {
  fs::create_directories(app_data_dir());
  fs::create_directories(models_dir() / "parakeet-v3-int8");
  write_file(app_data_dir() / "meetings.sqlite3", "library");
  write_file(models_dir() / "parakeet-v3-int8" / "vocab.txt", "vocab");
  const std::string refused =
      "Could not export template: choose a place outside Quorvane's data, models and meeting folders";
  // A meeting recorded into a folder of the user's choosing.
  const fs::path meeting = dir / "Recordings" / "2026-01-01 1000 Sync";
  fs::create_directories(meeting);
  write_file(meeting / "microphone.wav", "RIFF-mic");
  // The stored audio path is what ties this folder to the library; it lies in a place the user
  // chose, not under the data folder.
  insert_meeting(db(), "m1", "ready", "2026-01-01T10:00:00+00:00", (meeting / "microphone.wav").string());
  // Several targets do not exist yet, so the refusal cannot depend on finding a file there. The
  // path through `Documents/..` leads to the data folder only once it is resolved, so comparing
  // its leading part as written would not be enough.
  for (const fs::path& target : {
           app_data_dir() / "meetings.sqlite3",
           settings_path(),
           app_data_dir() / "meetings" / "new.md",
           models_dir() / "parakeet-v3-int8" / "vocab.txt",
           home.home() / "Documents" / ".." / ".local" / "share" / "quorvane" / "meetings.sqlite3",
           meeting / "microphone.wav",
           meeting / "notes.md",
       }) {
    auto answer = export_to("standard", target);
    ASSERT_FALSE(answer) << target;
    EXPECT_EQ(answer.error(), refused) << target;
  }
  // A link that leads into the data folder is followed.
  fs::create_directory_symlink(app_data_dir(), dir / "shortcut");
  EXPECT_EQ(export_to("standard", dir / "shortcut" / "meetings.sqlite3").error(), refused);
  // The error text alone would not show that nothing was written, so contents and absent files are
  // checked too.
  EXPECT_EQ(read_file(app_data_dir() / "meetings.sqlite3"), "library");
  EXPECT_EQ(read_file(models_dir() / "parakeet-v3-int8" / "vocab.txt"), "vocab");
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(read_file(meeting / "microphone.wav"), "RIFF-mic");
  EXPECT_FALSE(fs::exists(meeting / "notes.md"));
  // Beside the meeting's folder is the user's own place.
  ASSERT_TRUE(export_to("standard", dir / "Recordings" / "standard.md"));
}

TEST_F(TemplateCommandsTest, FailedExportLeavesTheOldFileWhole) {
  save(user_template("big", "Big", std::string(4096, 'p')));
  const fs::path out = dir / "big.md";
  write_file(out, "precious");
  // A missing parent folder is reported and not created.
  EXPECT_EQ(export_to("big", dir / "missing" / "big.md").error(),
            "Could not export template: No such file or directory (os error 2)");
  fs::create_directories(dir / "a-folder");
  EXPECT_EQ(export_to("big", dir / "a-folder").error().rfind("Could not export template: ", 0), 0u);

  // The disk fills up in the middle of the write.
  auto full = with_file_size_limit(64, [&] { return export_to("big", out); });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Could not export template: File too large (os error 27)");
  // The prompt has 4096 bytes and the limit is 64, so the write breaks off partway. The old text
  // survives only if the target is not overwritten in place, and the check below shows that no
  // partial temporary file stays behind.
  EXPECT_EQ(read_file(out), "precious");
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

}  // namespace
}  // namespace qv::test
