// The commands that reach the desktop: launch at login (real autostart entries, launched through
// GLib's own desktop-entry reader), addresses, folders, sound settings, permissions and the
// page's diagnostics.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/support/log.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/launch_at_login.hpp"
#include "shell/desktop_launch.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using commands::LaunchAtLoginPlaces;

// Records what would have gone to the desktop.
class DesktopShell : public RecordingShell {
 public:
  Status open_uri(const std::string& uri) override {
    uris.push_back(uri);
    return ok();
  }
  Status show_folder(const fs::path& folder) override {
    folders.push_back(folder);
    if (!folder_error.empty()) return fail(folder_error);
    return ok();
  }
  Result<bool> start_first_installed(const std::vector<std::vector<std::string>>& lines) override {
    programs.push_back(lines);
    return installed;
  }
  std::vector<std::string> uris;
  std::vector<fs::path> folders;
  std::vector<std::vector<std::vector<std::string>>> programs;
  bool installed = true;
  std::string folder_error;
};

class DesktopCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    context.shell = &desktop;
  }
  DesktopShell desktop;
};

TEST_F(DesktopCommandTest, OpenUrlPassesHttpsAndTheSupportMailOnly) {
  const std::string support = std::string("mailto:") + commands::kSupportEmail;
  const std::vector<std::string> accepted = {
      "https://quorvane.app/help",
      "https://",
      "https://example.com/a\nb",
      support + "?subject=Problem%20report&body=Line%201%0ALine%202",
      support + "?",
  };
  for (const auto& url : accepted) {
    EXPECT_EQ(call("open_url", json::Json{{"url", url}}.dump()).value_or(json::Json("failed")), json::Json(nullptr))
        << url;
  }
  EXPECT_EQ(desktop.uris, accepted);

  for (const std::string& url : {std::string("http://quorvane.app"), std::string("HTTPS://quorvane.app"),
                                 std::string("Https://quorvane.app"), std::string("file:///etc/passwd"),
                                 std::string("mailto:someone@example.com?subject=x"), support,
                                 support + "?body=a\nb", support + "?body=a\rb", std::string("mailto:") + "x" +
                                 commands::kSupportEmail + "?", std::string(" https://quorvane.app"), std::string()}) {
    EXPECT_EQ(refusal("open_url", json::Json{{"url", url}}.dump()), commands::kOnlyHttpsOrSupport) << url;
  }
  EXPECT_EQ(desktop.uris.size(), accepted.size());
  EXPECT_EQ(refusal("open_url", "{}"), "invalid args `url` for command `open_url`: command open_url missing required key url");
}

TEST_F(DesktopCommandTest, MeetingAndRecordingFoldersOpenOnlyWhileTheyExist) {
  fs::path meeting = home.local_data() / "quorvane" / "meetings" / "2026-01-01 1000 Sync";
  fs::create_directories(meeting);
  EXPECT_TRUE(call("open_meeting_folder", json::Json{{"path", (meeting / "microphone.wav").string()}}.dump()));
  ASSERT_EQ(desktop.folders, std::vector<fs::path>{meeting});

  fs::remove_all(meeting);
  for (const std::string& path : {(meeting / "microphone.wav").string(), std::string("/"), std::string("microphone.wav"),
                                  std::string()}) {
    EXPECT_EQ(refusal("open_meeting_folder", json::Json{{"path", path}}.dump()), commands::kFolderGone) << path;
  }
  // A file where the folder should be.
  write_file(home.home() / "notafolder", "x");
  EXPECT_EQ(refusal("open_meeting_folder", json::Json{{"path", (home.home() / "notafolder" / "a.wav").string()}}.dump()),
            commands::kFolderGone);

  // The recordings folder: `meetings` in the data folder, or the chosen one.
  EXPECT_TRUE(call("open_recording_folder"));
  EXPECT_EQ(desktop.folders.back(), home.local_data() / "quorvane" / "meetings");
  context.state->settings.lock()->recording_directory = (home.home() / "Recordings").string();
  EXPECT_EQ(refusal("open_recording_folder"), commands::kFolderGone);
  fs::create_directories(home.home() / "Recordings");
  EXPECT_TRUE(call("open_recording_folder"));
  EXPECT_EQ(desktop.folders.back(), home.home() / "Recordings");
  EXPECT_EQ(desktop.folders.size(), 3u);

  // No file manager on this desktop: the answer says what failed and where the folder is.
  desktop.folder_error = "No application is registered as handling this file";
  const std::string expected = "Could not open a file manager at " + (home.home() / "Recordings").string() +
                               ": No application is registered as handling this file";
  EXPECT_EQ(refusal("open_recording_folder"), expected);
  EXPECT_EQ(refusal("open_meeting_folder", json::Json{{"path", (home.home() / "Recordings" / "a.wav").string()}}.dump()),
            expected);
}

TEST_F(DesktopCommandTest, PrivacyPanesOpenTheSoundSettings) {
  EXPECT_TRUE(call("open_privacy_settings", R"({"pane":"microphone"})"));
  EXPECT_TRUE(call("open_privacy_settings", R"({"pane":"system_audio"})"));
  ASSERT_EQ(desktop.programs.size(), 2u);
  EXPECT_EQ(desktop.programs[0][0], (std::vector<std::string>{"gnome-control-center", "microphone"}));
  EXPECT_EQ(desktop.programs[1][0], (std::vector<std::string>{"gnome-control-center", "sound"}));
  EXPECT_EQ(refusal("open_privacy_settings", R"({"pane":"camera"})"), commands::kUnknownPrivacyPane);
  EXPECT_EQ(refusal("open_privacy_settings", R"({"pane":"Microphone"})"), commands::kUnknownPrivacyPane);
  desktop.installed = false;
  EXPECT_EQ(refusal("open_privacy_settings", R"({"pane":"microphone"})"), commands::kNoSoundSettings);
  EXPECT_EQ(desktop.programs.size(), 3u);
}

TEST_F(DesktopCommandTest, PermissionsAreConstant) {
  EXPECT_EQ(call("check_permissions")->dump(),
            R"({"microphone":"managed_by_system","system_audio":"granted","accessibility":"granted"})");
}

TEST_F(DesktopCommandTest, UiDiagnosticsWriteOnlyKnownKindsAndPanels) {
  log::Capture capture;
  EXPECT_EQ(call("log_ui_diagnostic", R"({"kind":"debug","panel":"general","visiblePanels":1,"line":2})").value(),
            json::Json(nullptr));
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(call("log_ui_diagnostic", R"({"kind":"error","panel":"storage","visiblePanels":1,"line":0})"));
  EXPECT_TRUE(call("log_ui_diagnostic",
                   R"({"kind":"settings_selected","panel":"recording","visiblePanels":4294967295,"line":7})"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "quorvane");
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].message, "UI diagnostic: kind=error, panel=unknown, visible_panels=1, line=0");
  EXPECT_EQ(records[1].message, "UI diagnostic: kind=settings_selected, panel=recording, visible_panels=4294967295, line=7");
  for (const char* line : {"-1", "3.5", "\"1\"", "4294967296"}) {
    std::string text = refusal("log_ui_diagnostic",
                               fmt::format(R"({{"kind":"error","panel":"general","visiblePanels":1,"line":{}}})", line));
    EXPECT_TRUE(text.starts_with("invalid args `line` for command `log_ui_diagnostic`: ")) << text;
  }
  EXPECT_EQ(capture.records().size(), 2u);
}

// ---- Launch at login --------------------------------------------------------------------------

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  // The entries are read back with GLib's own reader, as the desktop's session reads them.
  LaunchAtLoginPlaces places(bool packaged) {
    return {dir / "config" / "autostart", {dir / "xdg-a" / "autostart", dir / "xdg-b" / "autostart"},
            program("bin"), packaged, shell::check_desktop_entry};
  }
  // An executable program file in `folder`.
  fs::path program(const std::string& folder) {
    fs::path path = dir / folder / "quorvane";
    write_file(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path user_entry() { return dir / "config" / "autostart" / "quorvane.desktop"; }
  // The desktop's start-up settings switching the user's entry: one key rewritten in place,
  // every other line kept.
  void desktop_switches(const std::string& from, const std::string& to) {
    std::string text = read_file(user_entry());
    auto at = text.find(from + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    write_file(user_entry(), text.replace(at, from.size(), to));
  }
  void install_package_entry(const std::string& extra, const std::string& folder = "xdg-b") {
    write_file(dir / folder / "autostart" / "quorvane.desktop",
               "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=/usr/bin/quorvane\n" + extra +
                   "\n[Desktop Action New]\nName=New\nExec=/usr/bin/quorvane --new\n");
  }
  TempDir dir;
};

// The entry's command line, as the desktop reads it, starts exactly this program: each test
// program writes a mark, and GLib launches the entry it was given.
TEST_F(LaunchAtLoginTest, TheEntryStartsTheProgramWhateverItsPath) {
  for (const std::string folder : {"plain", "with space", "quote\"s and 'single'", "dollar $HOME and `tick`",
                                   "back\\slash", "semi;colon&amp|pipe", "tab\there"}) {
    fs::path program = dir / folder / "quorvane";
    fs::path mark = dir / "mark";
    fs::remove(mark);
    write_file(program, "#!/bin/sh\necho started > '" + mark.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    LaunchAtLoginPlaces where{dir / "config" / "autostart", {}, program, false};
    ASSERT_TRUE(commands::enable_autostart(where)) << folder;

    GError* error = nullptr;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(user_entry().c_str());
    ASSERT_NE(info, nullptr) << folder;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    for (int i = 0; i < 200 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(fs::exists(mark)) << folder << "\n" << read_file(user_entry());
  }
}

TEST_F(LaunchAtLoginTest, OwnEntryIsWrittenRemovedAndFollowsTheUsersSwitch) {
  auto where = places(false);
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false));
  // Nothing to remove is no failure: nothing starts at login either way.
  EXPECT_TRUE(commands::disable_autostart(where));

  ASSERT_TRUE(commands::enable_autostart(where));
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(true));
  std::string text = read_file(user_entry());
  EXPECT_NE(text.find("Exec=\"" + (dir / "bin" / "quorvane").string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Quorvane\n"), std::string::npos);

  // Switched off in the desktop's start-up settings: present but not enabled; enabling again
  // switches it back on.
  const std::string exec = "Exec=" + where.executable.string() + "\n";
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false", "X-GNOME-Autostart-enabled = false"}) {
    write_file(user_entry(), "[Desktop Entry]\nType=Application\n" + exec + std::string(off) + "\n");
    EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false)) << off;
    ASSERT_TRUE(commands::enable_autostart(where));
    EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(true)) << off;
  }

  // A key of another group does not count.
  write_file(user_entry(), "[Desktop Entry]\nType=Application\n" + exec + "[Desktop Action A]\nHidden=true\n");
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(true));

  ASSERT_TRUE(commands::disable_autostart(where));
  EXPECT_FALSE(fs::exists(user_entry()));
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false));
}

TEST_F(LaunchAtLoginTest, FailuresAreTheCommandsErrors) {
  auto where = places(false);
  // A file where the autostart folder should be.
  write_file(dir / "config" / "autostart", "x");
  auto enabled = commands::enable_autostart(where);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().starts_with("Could not write the launch-at-login entry: ")) << enabled.error();
  fs::remove(dir / "config" / "autostart");
  // A folder where the entry should be.
  fs::create_directories(user_entry() / "inner");
  auto read = commands::is_autostart_enabled(where);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Could not read the launch-at-login entry: ")) << read.error();
  auto removed = commands::disable_autostart(where);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("Could not remove the launch-at-login entry: ")) << removed.error();
}

TEST_F(LaunchAtLoginTest, PackageEntryIsSwitchedForTheUser) {
  auto where = places(true);
  const std::string missing = "StartupTask 'QuorvaneStartupTask' not available: No such file or directory (os error 2)";
  EXPECT_EQ(commands::enable_autostart(where).error(), missing);
  EXPECT_EQ(commands::disable_autostart(where).error(), missing);
  EXPECT_EQ(commands::is_autostart_enabled(where).error(), missing);

  // Shipped switched off: the program switches it on and off through the user's entry.
  install_package_entry("X-GNOME-Autostart-enabled=false");
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false));
  ASSERT_TRUE(commands::enable_autostart(where));
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(true));
  std::string text = read_file(user_entry());
  EXPECT_NE(text.find("Exec=/usr/bin/quorvane\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Action New]"), std::string::npos) << text;
  ASSERT_TRUE(commands::disable_autostart(where));
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false));
  EXPECT_EQ(commands::startup_task_state(where), Result<commands::StartupTaskState>(commands::StartupTaskState::Disabled));
  ASSERT_TRUE(commands::enable_autostart(where));
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(true));

  // Switched off by the user: never switched back on by the program.
  write_file(user_entry(), "[Desktop Entry]\nExec=/usr/bin/quorvane\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false));
  EXPECT_EQ(commands::enable_autostart(where).error(),
            "Launch at login was turned off in your system's startup applications settings. Re-enable it there.");
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false));

  // The first folder of the list wins; hidden there by the administrator.
  install_package_entry("Hidden=true", "xdg-a");
  EXPECT_EQ(commands::enable_autostart(where).error(), "Launch at login is disabled by system policy.");
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false));
}

// The desktop's reader takes a doubled "%" in Exec for a "%" but looks for the program under the
// doubled text, so it never loads an entry for a program whose path holds one: refused, and
// what was there before stays.
TEST_F(LaunchAtLoginTest, AProgramPathTheDesktopCannotStartIsRefused) {
  auto where = places(false);
  where.executable = program("100% sure");
  auto refused = commands::enable_autostart(where);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Launch at login could not be enabled: the desktop cannot start " +
                                 where.executable.string() +
                                 " (the desktop does not find the program that the entry starts). The desktop cannot "
                                 "start a program whose path holds \"%\": move Quorvane to another folder.");
  EXPECT_FALSE(fs::exists(user_entry()));
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false));

  ASSERT_TRUE(commands::enable_autostart(places(false)));
  const std::string before = read_file(user_entry());
  EXPECT_FALSE(commands::enable_autostart(where));
  EXPECT_EQ(read_file(user_entry()), before);

  // An entry on disk that the desktop cannot load starts nothing: not enabled.
  for (const std::string& exec : {"\"" + (dir / "100%% sure" / "quorvane").string() + "\"",
                                  (dir / "missing" / "quorvane").string()}) {
    write_file(user_entry(), "[Desktop Entry]\nType=Application\nExec=" + exec + "\n");
    EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(false)) << exec;
  }
}

// After an update replaced the running file, the system names it "<path> (deleted)": the entry
// starts the program now installed at <path>.
TEST_F(LaunchAtLoginTest, AReplacedProgramIsStartedFromWhereItIsInstalled) {
  auto where = places(false);
  const fs::path installed = where.executable;
  where.executable = installed.string() + " (deleted)";
  ASSERT_TRUE(commands::enable_autostart(where));
  EXPECT_NE(read_file(user_entry()).find("Exec=\"" + installed.string() + "\"\n"), std::string::npos)
      << read_file(user_entry());
  EXPECT_EQ(commands::is_autostart_enabled(where), Result<bool>(true));
  EXPECT_EQ(commands::installed_program(installed), Result<fs::path>(installed));

  // Nothing installed there any more (removed, a folder, not executable): refused, nothing written.
  ASSERT_TRUE(commands::disable_autostart(where));
  write_file(dir / "plain" / "quorvane", "");
  fs::create_directories(dir / "folder" / "quorvane");
  fs::permissions(dir / "plain" / "quorvane", fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& gone : {dir / "removed" / "quorvane", dir / "folder" / "quorvane", dir / "plain" / "quorvane"}) {
    where.executable = gone.string() + " (deleted)";
    auto refused = commands::enable_autostart(where);
    ASSERT_FALSE(refused) << gone;
    EXPECT_EQ(refused.error(), "Launch at login could not be enabled: Quorvane is no longer installed at " +
                                   gone.string() + ". Start it from where it is installed now and try again.");
    EXPECT_FALSE(fs::exists(user_entry()));
  }
}

// The package's entry switched off by the program, then switched on and off again in the
// desktop's start-up settings, which keep the keys they do not know: the same keys as the
// program wrote, but the switch-off is now the user's and is never overridden.
TEST_F(LaunchAtLoginTest, AUsersSwitchOffIsNeverTakenForTheProgramsOwn) {
  auto where = places(true);
  install_package_entry("");
  const std::vector<std::pair<std::string, std::string>> switches = {
      {"Hidden=true", "Hidden=false"},                                            // KDE, Xfce, LXQt
      {"X-GNOME-Autostart-enabled=false", "X-GNOME-Autostart-enabled=true"}};  // GNOME
  for (const auto& [off, on] : switches) {
    ASSERT_TRUE(commands::disable_autostart(where));
    EXPECT_EQ(commands::startup_task_state(where),
              Result<commands::StartupTaskState>(commands::StartupTaskState::Disabled));
    const std::string written = read_file(user_entry());
    desktop_switches(off, on);
    desktop_switches(on, off);
    ASSERT_EQ(read_file(user_entry()), written);
    EXPECT_EQ(commands::startup_task_state(where),
              Result<commands::StartupTaskState>(commands::StartupTaskState::DisabledByUser))
        << off;
    auto refused = commands::enable_autostart(where);
    ASSERT_FALSE(refused) << off;
    EXPECT_EQ(refused.error(), commands::kSwitchedOffByUserText);
    EXPECT_EQ(read_file(user_entry()), written);
  }
  ASSERT_TRUE(commands::disable_autostart(where));
  ASSERT_TRUE(commands::enable_autostart(where));
  EXPECT_EQ(read_file(user_entry()).find("X-Quorvane"), std::string::npos) << read_file(user_entry());
}

}  // namespace
}  // namespace qv::test
