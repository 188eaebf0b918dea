// Model selection, idle unloading and the idle watcher on a real application state, with a
// temporary home for the models folder and the settings file.
#include <thread>

#include <gtest/gtest.h>

#include "app/data_folders.hpp"
#include "app/settings_store.hpp"
#include "app/support/clock.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "model_fixtures.hpp"
#include "models/model_catalog.hpp"
#include "tests/support/test_support.hpp"
#include "transcription/model_selection.hpp"
#include "transcription/model_unloading.hpp"

namespace qv {
namespace {

class ModelLifecycle : public ::testing::Test {
 protected:
  // Points the transcriber at a generated model and loads it.
  void load_model() {
    // The slot stays locked until the model is loaded. The fixed memory source is set before
    // loading, so the load's memory check does not depend on the machine. A failed ASSERT here
    // leaves only this helper, not the calling test.
    auto t = app_.transcriber_slot->lock();
    *t = Transcriber((test::generated_models() / "parakeet-int8").string(), EngineKind::Parakeet);
    t->set_memory_source(test::fixed_memory(16 * test::kGiB, 8 * test::kGiB));
    ASSERT_TRUE(t->ensure_loaded(false));
  }
  bool loaded() { return app_.transcriber_slot->lock()->is_loaded(); }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : shell_.events()) names.push_back(e.name);
    return names;
  }

  // Declared before app_, so the temporary home is in place when the state is built and is removed
  // after it.
  test::TempHome home_;
  AppState app_;
  test::RecordingShell shell_;
};

TEST_F(ModelLifecycle, UnloadIfIdleOnlyWhenNothingNeedsTheModel) {
  load_model();
  // A recording in progress, a processing run, or any of the three locks busy: nothing.
  app_.meeting_store.lock()->recording = std::make_unique<ActiveRecording>();
  unload_model_if_idle(app_, shell_, "record_only_meeting");
  app_.meeting_store.lock()->recording.reset();
  *app_.processing_slot.lock() = "meeting-1";
  unload_model_if_idle(app_, shell_, "meeting_complete");
  app_.processing_slot.lock()->reset();
  {
    auto held = app_.transcriber_slot->lock();
    // Runs on a second thread because this one holds the lock. The join comes before the lock is
    // released, so the call must give up at once; if it waited for the lock, the test would hang.
    std::thread([&] { unload_model_if_idle(app_, shell_, "idle_timeout"); }).join();
  }
  EXPECT_TRUE(loaded());
  // A refused unload is silent: the shell hears nothing about the three attempts.
  EXPECT_TRUE(shell_.events().empty());

  // The same call with everything free again, which shows that the conditions above were what held
  // it back.
  unload_model_if_idle(app_, shell_, "meeting_complete");
  EXPECT_FALSE(loaded());
  auto events = shell_.events_named("model-state-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"state":"unloaded","reason":"meeting_complete"})");
  // Sent to all windows, unlike the selection events, which carry main_only.
  EXPECT_FALSE(events[0].main_only);
  // Nothing loaded: no event.
  unload_model_if_idle(app_, shell_, "meeting_complete");
  EXPECT_EQ(shell_.events().size(), 1u);
}

TEST_F(ModelLifecycle, SelectionPointsAtTheFolderAndSavesTheSettings) {
  load_model();
  const std::string id(kHighModelId);
  auto folder = model_dir_for(id);
  // Only the parent is made; the recursive copy creates the model's own folder.
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::copy(test::generated_models() / "parakeet-fp32", folder, std::filesystem::copy_options::recursive);

  ASSERT_TRUE(set_model_worker(app_, shell_, id));
  // The full list also shows that dropping the loaded model sends no model-state-changed event of
  // its own.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"model-loading-started", "model-loading-completed"}));
  for (const auto& e : shell_.events()) {
    EXPECT_TRUE(e.main_only);
    // The payload is the id as a JSON string, hence the quotes.
    EXPECT_EQ(e.payload, "\"" + id + "\"");
  }
  {
    auto t = app_.transcriber_slot->lock();
    EXPECT_EQ(t->model_path(), folder.string());
    EXPECT_EQ(t->engine(), EngineKind::Parakeet);
    // "Completed" means the transcriber points at the new folder. The old model is gone and the
    // new one is not loaded by the selection.
    EXPECT_FALSE(t->is_loaded());
  }
  EXPECT_EQ(app_.settings.lock()->model, id);
  // Read back from disk, since the settings in memory would match even if nothing had been saved.
  auto saved = json::Json::parse(test::read_file(settings_path()));
  EXPECT_EQ(saved["model"], id);
  EXPECT_EQ(saved["engine_type"], "parakeet");
}

TEST_F(ModelLifecycle, SelectionRefusals) {
  load_model();
  const std::string before = app_.transcriber_slot->lock()->model_path();

  // Busy: no event at all.
  app_.meeting_store.lock()->recording = std::make_unique<ActiveRecording>();
  // The medium model is not on disk in this test, so getting the busy text shows that the busy
  // check comes before the folder check.
  EXPECT_EQ(set_model_worker(app_, shell_, kMediumModelId).error(),
            "Change transcription models after recording and processing finish");
  app_.meeting_store.lock()->recording.reset();
  *app_.processing_slot.lock() = "meeting-1";
  EXPECT_EQ(set_model_worker(app_, shell_, kMediumModelId).error(),
            "Change transcription models after recording and processing finish");
  app_.processing_slot.lock()->reset();
  EXPECT_TRUE(shell_.events().empty());

  // Ids outside the catalogue never become paths.
  for (const char* id : {"../../etc", "parakeet-v3-int8", "", "parakeet-tdt-0.6b-v3/"}) {
    // Ids must match exactly: a trailing slash on an otherwise plausible id is refused, and so is
    // the empty one. The refusal comes before the started event.
    EXPECT_FALSE(set_model_worker(app_, shell_, id)) << id;
  }
  EXPECT_TRUE(shell_.events().empty());

  // Not downloaded: started then failed; the transcriber keeps its folder and its model.
  EXPECT_EQ(set_model_worker(app_, shell_, kMediumModelId).error(), "The transcription model is not downloaded");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"model-loading-started", "model-loading-failed"}));
  // On failure the payload is the error text, not the model id.
  EXPECT_EQ(shell_.events()[1].payload, "\"The transcription model is not downloaded\"");
  // The folder is checked before the transcriber is touched, so a failed selection leaves a
  // working model behind.
  EXPECT_EQ(app_.transcriber_slot->lock()->model_path(), before);
  EXPECT_TRUE(loaded());
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(ModelLifecycle, SettingsSaveFailureKeepsTheSelectionInMemory) {
  auto folder = model_dir_for(kMediumModelId);
  // An empty folder is enough, because the selection does not open the model files.
  std::filesystem::create_directories(folder);
  // A file where the settings folder belongs.
  std::filesystem::create_directories(settings_path().parent_path().parent_path());
  // A plain file at the folder's path makes it impossible to create the settings folder, so the
  // save has to fail.
  test::write_file(settings_path().parent_path(), "not a folder");
  auto result = set_model_worker(app_, shell_, kMediumModelId);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  // The save's error reaches the caller through the result only. The events still report
  // completion, because the transcriber has already been switched.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"model-loading-started", "model-loading-completed"}));
  EXPECT_EQ(app_.transcriber_slot->lock()->model_path(), folder.string());
  EXPECT_EQ(app_.settings.lock()->model, std::string(kMediumModelId));
}

TEST(ModelIdleRule, StrictlyLongerThanTheTimeout) {
  // Times are in milliseconds and the timeout in seconds: 600 s is 600,000 ms, so an idle time of
  // exactly that stays and 600,001 expires. A last use after now would wrap to a huge idle time in
  // unsigned arithmetic, so it has to count as 0.
  const std::uint64_t now = 10'000'000;
  EXPECT_FALSE(model_idle_expired(now, now - 600'000, 600));
  EXPECT_TRUE(model_idle_expired(now, now - 600'001, 600));
  EXPECT_FALSE(model_idle_expired(now, 0, 0));        // 0: never
  EXPECT_FALSE(model_idle_expired(now, now + 5, 1));  // last use in the future: idle 0
  // A timeout too large to count in milliseconds never expires instead of wrapping around.
  EXPECT_FALSE(model_idle_expired(UINT64_MAX, 0, UINT64_MAX / 1000 + 1));
  // With wrapping, the timeout just above would become 384 ms and this one 2^64 - 1000 ms, both
  // below the idle time of 2^64 - 1, and the model would be unloaded.
  EXPECT_FALSE(model_idle_expired(UINT64_MAX, 0, UINT64_MAX));
}

TEST_F(ModelLifecycle, WatcherUnloadsAnIdleModelAndStopsOnRequest) {
  load_model();
  app_.settings.lock()->model_unload_timeout = 1;
  // Five seconds idle against a timeout of one: the model is overdue from the watcher's first
  // look, so only the processing run protects it.
  app_.model_last_used_ms->store(clock::now_unix_millis() - 5000);
  *app_.processing_slot.lock() = "meeting-1";  // a run in progress postpones unloading
  log::Capture capture;
  std::thread watcher([&] { run_model_idle_watcher(app_, shell_, std::chrono::milliseconds(5)); });
  // Time for many 5 ms rounds, so a watcher that ignored the run would have unloaded by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // EXPECT rather than ASSERT until the join: returning with the thread still joinable would end
  // the whole program.
  EXPECT_TRUE(loaded());
  app_.processing_slot.lock()->reset();
  // Polled, since this check takes the transcriber lock too and can make the watcher skip a round;
  // a later round unloads the model.
  EXPECT_TRUE(test::eventually([&] { return !loaded(); }));
  app_.idle_watcher_stop->store(true);
  // After the join the watcher's events and log lines are complete.
  watcher.join();
  auto events = shell_.events_named("model-state-changed");
  // The watcher kept running after the unload, and an already unloaded model adds no further
  // event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"state":"unloaded","reason":"idle_timeout"})");
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvane", "Model idle watcher thread started"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvane", "Model idle watcher thread shutting down"));
}

}  // namespace
}  // namespace qv
