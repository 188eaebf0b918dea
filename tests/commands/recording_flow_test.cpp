/*
 * Drives the recording commands through a whole meeting with a scripted capture backend in place
 * of real audio devices. The fixture offers one microphone, which is also the default, and the
 * tests alter the backend to make a start fail. One test checks that a refused start leaves no
 * recording, row or tray change; the other goes from start to highlight, stop and retry with no
 * model configured.
 */
#include <gtest/gtest.h>

#include "audio/capture_backend.hpp"
#include "tests/audio/fake_capture.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

// The recording commands against a scripted capture backend (the real one is driven end to
// end against PulseAudio).
class RecordingFlowTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Keeps the recorded files inside the test's own folder.
    context.state->settings.lock()->recording_directory = (dir / "rec").string();
    mic = std::make_shared<FakeDevice>(FakeDeviceScript{.name = "Desk Mic", .config = {1, 16000, SampleFormat::F32}});
    backend->devices = {mic};
    // A start that names no microphone uses this device; a test sets it to null to have none
    // available.
    backend->default_device = mic;
    set_capture_backend(backend);
  }
  void TearDown() override {
    // The order matters: the hang is released before the stop command runs, and the backend is
    // taken away only after that command has returned.
    backend->release_hang = true;
    (void)call("stop_meeting_recording");
    // The backend is set for the whole process, so the fake one must not stay behind for later
    // tests.
    set_capture_backend(nullptr);
  }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeDevice> mic;
};

TEST_F(RecordingFlowTest, StartRefusalsLeaveNothingRunning) {
  struct Row {
    std::string args;
    std::string error;
  };
  // Run after every refused start, so a leftover is reported with the arguments that caused it.
  auto refuse = [&](const Row& row) {
    EXPECT_EQ(refusal("start_meeting_recording", row.args), row.error) << row.args;
    EXPECT_FALSE(context.state->recording_active->load()) << row.args;
    EXPECT_FALSE(context.state->meeting_store.lock()->recording) << row.args;
  };
  refuse({R"({"title":"x","microphoneName":"USB Mic"})", "Microphone 'USB Mic' is no longer available"});
  backend->loopback.open_error = "no output device";
  refuse({R"({"title":"x"})", "System audio could not start: no output device"});
  // Cleared so that the next refusal can only come from the missing microphone.
  backend->loopback.open_error.reset();
  backend->default_device = nullptr;
  refuse({R"({"title":"x"})", "No microphone is available"});
  // Covers all three refusals: none of them left a meeting row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings"), "0");
  EXPECT_TRUE(shell.tray_states().empty());
}

TEST_F(RecordingFlowTest, StartHighlightStopAndProcessWithoutAModel) {
  auto started = call("start_meeting_recording", R"({"title":"  Weekly sync ","microphoneName":null})");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["status"], "recording");
  // The blanks around the title are trimmed before it is stored.
  EXPECT_EQ((*started)["title"], "Weekly sync");
  EXPECT_EQ(refusal("start_meeting_recording", R"({"title":"again"})"), "A meeting is already being recorded");
  EXPECT_TRUE(context.state->recording_active->load());
  EXPECT_EQ(refusal("start_mic_test", "{}"), "A meeting is being recorded");
  EXPECT_TRUE((*call("get_meeting_audio_levels"))["microphone_health"].is_object());
  ASSERT_TRUE(call("add_meeting_highlight"));

  // No model is configured: processing fails, the audio stays, the stop still answers the meeting.
  auto stopped = call("stop_meeting_recording");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["id"], (*started)["id"]);
  // The status shows that the audio was kept although processing failed; the reason is in
  // processing_error.
  EXPECT_EQ((*stopped)["status"], "recorded");
  EXPECT_FALSE((*stopped)["processing_error"].is_null());
  EXPECT_EQ((*stopped)["highlights"].size(), 1u);
  EXPECT_FALSE(context.state->recording_active->load());
  // Only the two ends are fixed, so states in between are allowed.
  EXPECT_EQ(shell.tray_states().front(), TrayState::Recording);
  EXPECT_EQ(shell.tray_states().back(), TrayState::Idle);
  EXPECT_FALSE((*call("get_recording_check", json::to_compact({{"id", (*started)["id"]}})))["microphone"].is_null());
  EXPECT_EQ(refusal("stop_meeting_recording"), "No meeting is currently recording");

  // The retry refusal no longer applies once the tracks are closed.
  auto retried = call("retry_meeting_processing", json::to_compact({{"id", (*started)["id"]}}));
  // The retry is accepted and fails again for want of a model, which is a meeting back in recorded
  // and not a refused command.
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["status"], "recorded");
}

}  // namespace
}  // namespace qv::test
