/*
 * Exercises what runs before the application is up: the cancel flag registry, the engine choice,
 * the WebView2 probe, the clean-up of extraction folders, and two early exits of application_main.
 * Platform calls are replaced by lambdas, so a test reads the outcome from the exit code, the
 * recorded calls and the files under a temporary home. The registry ties two of these together: a
 * name registered in it marks work as running, and the clean-up spares the folder of such a name.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/cancel_registry.hpp"
#include "app/startup.hpp"
#include "app/support/log.hpp"
#include "app/webview_check.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;

TEST(CancelRegistry, EntriesMeanRunning) {
  CancelRegistry registry;
  // Setting a flag reports whether an entry was there. For an unknown name it answers false and
  // must not create the entry, which the next check shows.
  EXPECT_FALSE(registry.set_cancel_flag("parakeet-tdt-0.6b-v3"));
  EXPECT_FALSE(registry.cancel_flag_exists("parakeet-tdt-0.6b-v3"));

  // Registering a name again replaces its entry with a new flag, so a cancel reaches the second
  // holder and leaves the first flag false.
  auto first = registry.register_cancel_flag("speaker-detection");
  auto second = registry.register_cancel_flag("speaker-detection");
  EXPECT_NE(first, second);
  EXPECT_TRUE(registry.set_cancel_flag("speaker-detection"));
  EXPECT_FALSE(first->load());  // the replaced flag is no longer reachable
  EXPECT_TRUE(second->load());
  // Names are compared with their case.
  EXPECT_FALSE(registry.cancel_flag_exists("Speaker-Detection"));

  registry.remove_cancel_flag("speaker-detection");
  EXPECT_FALSE(registry.cancel_flag_exists("speaker-detection"));
  EXPECT_TRUE(second->load());  // the holder keeps its flag
  registry.remove_cancel_flag("speaker-detection");  // absent: no error
}

TEST(Startup, EngineKindFromTheSetting) {
  // The setting is matched without regard to case but is not trimmed: the trailing blank in
  // "moonshine " makes it an unknown name, and unknown or empty names fall back to Parakeet.
  EXPECT_EQ(engine_kind_for("moonshine"), EngineKind::Moonshine);
  EXPECT_EQ(engine_kind_for("MoonShine"), EngineKind::Moonshine);
  EXPECT_EQ(engine_kind_for("parakeet"), EngineKind::Parakeet);
  EXPECT_EQ(engine_kind_for("moonshine "), EngineKind::Parakeet);
  EXPECT_EQ(engine_kind_for(""), EngineKind::Parakeet);
}

TEST(Startup, WebviewProbesInOrder) {
  struct Case {
    std::vector<std::optional<std::string>> answers;  // per probe, in table order
    bool present;
  };
  const Case cases[] = {
      {{"0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"}, false},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false},
      {{"", std::nullopt, "0.0.0.0", "131.0.2903.99"}, true},
      {{"120.0.1", std::nullopt, std::nullopt, std::nullopt}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> asked;
    bool present = check_webview2_runtime([&](const WebviewProbe& probe) {
      // The number of keys asked so far is the index of this probe, so it must be read before the
      // push. Each case holds four answers, so the probe table may not grow past four without
      // longer cases.
      size_t i = asked.size();
      asked.push_back(probe.key);
      return c.answers[i];
    });
    EXPECT_EQ(present, c.present);
    // Probing must stop at the first usable answer. In the third case that is index 3, so 3 + 1 =
    // 4 probes are asked; in the fourth it is index 0, so one. With no runtime all four are asked.
    EXPECT_EQ(asked.size(), c.present ? static_cast<size_t>(std::find_if(c.answers.begin(), c.answers.end(),
                                                                         [](const auto& a) {
                                                                           return a && !a->empty() &&
                                                                                  *a != "0.0.0.0";
                                                                         }) -
                                                            c.answers.begin() + 1)
                                      : 4u);
  }
  EXPECT_EQ(kWebviewProbes[0].root, RegistryRoot::LocalMachine);
  EXPECT_EQ(kWebviewProbes[3].root, RegistryRoot::CurrentUser);
  EXPECT_EQ(kWebviewProbes[3].key, kWebviewClientKey);
  EXPECT_TRUE(std::string_view(kWebviewMissingText).ends_with("then start Quorvane again."));
}

TEST(Startup, OrphanedExtractionFoldersAreRemoved) {
  test::TempDir models;
  test::TempDir outside;
  const fs::path m = models.path();
  // The inner folder makes sure that a folder with content is removed whole.
  fs::create_directories(m / "parakeet-v3-int8.extracting" / "inner");
  fs::create_directories(m / "parakeet-v3-fp32.extracting.extracting");
  fs::create_directories(m / "running.extracting");
  fs::create_directories(m / "parakeet-v3-int8");
  test::write_file(m / "note.extracting", "a file, not a folder");
  test::write_file(outside.path() / "precious.txt", "keep");
  // A link with the matching suffix must be neither followed nor removed, or the clean-up would
  // reach files outside the models folder.
  fs::create_directory_symlink(outside.path(), m / "link.extracting");

  CancelRegistry registry;
  // Registered without the suffix: "running" is what protects the folder "running.extracting".
  registry.register_cancel_flag("running");
  log::Capture capture;
  clean_orphaned_extractions(m, registry);

  EXPECT_FALSE(fs::exists(m / "parakeet-v3-int8.extracting"));
  EXPECT_FALSE(fs::exists(m / "parakeet-v3-fp32.extracting.extracting"));
  EXPECT_TRUE(fs::exists(m / "running.extracting"));
  EXPECT_TRUE(fs::exists(m / "parakeet-v3-int8"));
  EXPECT_TRUE(fs::exists(m / "note.extracting"));
  EXPECT_TRUE(fs::is_symlink(m / "link.extracting"));
  EXPECT_EQ(test::read_file(outside.path() / "precious.txt"), "keep");
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvane::model_manager",
                               "Cleaning up orphaned extraction dir: parakeet-v3-int8.extracting"));
  // One message for each of the two folders removed; the spared entries add none at this level.
  EXPECT_EQ(capture.count(log::Level::Info), 2u);

  clean_orphaned_extractions(m / "missing", registry);  // an unreadable folder is skipped
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Startup, WithoutTheWebviewRuntimeTheUserIsToldAndTheProcessEnds) {
  test::TempHome home;
  // The callbacks append here, so the checks cover how often each was called as well as with what.
  std::vector<std::string> boxes, urls;
  StartupPlatform platform{
      .read_webview_version = [](const WebviewProbe&) { return std::optional<std::string>("0.0.0.0"); },
      .show_error_box = [&](const std::string& caption, const std::string& text) { boxes.push_back(caption + "|" + text); },
      .open_url = [&](const std::string& url) { urls.push_back(url); },
  };
  // A writable array and a null after the last argument, the shape in which main receives its
  // arguments.
  char program[] = "quorvane";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(application_main(1, argv, platform), 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0],
            "Quorvane cannot start|Quorvane needs the Microsoft Edge WebView2 runtime, which is not installed on "
            "this PC.\n\nThe download page will open now \u2014 install the Evergreen Runtime, then start Quorvane "
            "again.");
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], webview_download_url());
  EXPECT_TRUE(urls[0].starts_with("https://"));
  // Nothing else of the start happened.
  EXPECT_FALSE(std::filesystem::exists(home.local_data() / "quorvane"));
  // Done while the temporary home still exists, as home is destroyed at the end of the scope.
  log::remove_sink();
}

TEST(Startup, ASecondLaunchHandsOverBeforeTouchingSettingsOrTheLibrary) {
  test::TempHome home;
  // The callback increments before it compares, so its first call already answers true: a running
  // instance took over, and the exit code is 0 instead of the 1 of a failed start.
  int hand_overs = 0;
  StartupPlatform platform{
      .read_webview_version = [](const WebviewProbe&) { return std::optional<std::string>("120.0"); },
      .show_error_box = [](const std::string&, const std::string&) {},
      .open_url = [](const std::string&) {},
      .hand_over_to_running_instance = [&] { return ++hand_overs > 0; },
  };
  char program[] = "quorvane";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(application_main(1, argv, platform), 0);
  EXPECT_EQ(hand_overs, 1);
  // A running recording's meeting is left alone: no settings written, no database opened.
  EXPECT_FALSE(std::filesystem::exists(home.local_data() / "quorvane"));
  log::remove_sink();
}

}  // namespace
}  // namespace qv
