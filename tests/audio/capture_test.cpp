/*
 * Exercises microphone and loopback capture end to end against scripted fake devices, so no sound
 * hardware is needed. A test sets up a FakeBackend, opens a stream or starts the loopback worker,
 * and pushes samples or errors in through the fake. It then checks what comes out: the level cell,
 * the failure counter, the log, shell events and the WAV file read back from a temporary
 * directory. The file is read only after the capture side has let go of the writer and the track
 * has been finalized.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/app_state.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "audio/loopback.hpp"
#include "audio/microphone.hpp"
#include "audio/wav_file.hpp"
#include "tests/audio/fake_capture.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Each call makes a separate object, so two devices built from equal scripts can still be told
// apart by pointer.
std::shared_ptr<test::FakeDevice> device(test::FakeDeviceScript script) {
  return std::make_shared<test::FakeDevice>(std::move(script));
}

TEST(Microphone, DeviceChoiceIsExactByName) {
  test::FakeBackend backend;
  // The nameless device must be skipped without error, and of the two equal names the first in
  // list order wins.
  backend.devices = {device({.name = std::nullopt}), device({.name = "USB Mic"}), device({.name = "USB Mic"})};
  auto found = select_input_device(backend, std::string("USB Mic"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), backend.devices[1].get());
  // Case and surrounding spaces count, and a near miss is reported with the requested name instead
  // of falling back to another device.
  for (std::string wrong : {"usb mic", "USB Mic ", " USB Mic"}) {
    auto missing = select_input_device(backend, wrong);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Microphone '" + wrong + "' is no longer available");
  }
  // Three devices are listed but none is the default, so asking for no particular name fails
  // rather than picking the first.
  auto none = select_input_device(backend, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No microphone is available");
  // The last entry is used as the default because a lookup that took the first device or the first
  // "USB Mic" would return a different pointer.
  backend.default_device = backend.devices[2];
  EXPECT_EQ(select_input_device(backend, std::nullopt)->get(), backend.devices[2].get());
  backend.list_error = "A backend-specific error has occurred: connection refused";
  EXPECT_EQ(select_input_device(backend, std::string("USB Mic")).error(), *backend.list_error);
}

TEST(Microphone, OpeningFailuresGiveTheirTextsAndLeaveAFinishedTrack) {
  struct Case {
    test::FakeDeviceScript script;
    std::string error;
    // False only when reading the device configuration fails, which happens before the WAV file is
    // created. The later failures leave a file that must still become readable.
    bool track_created;
  };
  std::vector<Case> cases = {
      {{.config_error = "The requested device is no longer available. For example, it has been unplugged."},
       "Failed to configure microphone: The requested device is no longer available. For example, it has been unplugged.",
       false},
      {{.config = {2, 44100, SampleFormat::I32}}, "Unsupported microphone format: I32", true},
      {{.config = {1, 48000, SampleFormat::F64}}, "Unsupported microphone format: F64", true},
      {{.build_error = "The requested stream configuration is not supported by the device."},
       "Failed to start microphone: The requested stream configuration is not supported by the device.", true},
      {{.play_error = "the device associated with the stream is no longer available"},
       "Failed to activate microphone: the device associated with the stream is no longer available", true},
  };
  for (auto& c : cases) {
    test::TempDir dir;
    test::FakeBackend backend;
    backend.default_device = device(c.script);
    auto level = std::make_shared<LevelCell>();
    auto opened = open_recording_microphone(backend, std::nullopt, dir / "microphone.wav", MonoClock::now(), level);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    // A failed open must not leave a stream running, even when the failure comes at the play step,
    // after the stream was built.
    EXPECT_EQ(backend.default_device->live_streams->load(), 0);
    if (c.track_created) {
      // The writer finalizes by itself once the last sender is gone.
      EXPECT_TRUE(test::eventually([&] { return is_readable_wav(dir / "microphone.wav"); })) << c.error;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "microphone.wav"));
    }
  }
}

TEST(Microphone, RecordingStreamConvertsDownmixesAndWrites) {
  test::TempDir dir;
  test::FakeBackend backend;
  backend.default_device = device({.config = {2, 16000, SampleFormat::I16}});
  auto level = std::make_shared<LevelCell>();
  log::Capture logs;
  auto opened = open_recording_microphone(backend, std::nullopt, dir / "microphone.wav", MonoClock::now(), level);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->sample_rate, 16000u);
  auto* stream = backend.default_device->last_stream;
  ASSERT_TRUE(stream->playing);
  // Three stereo frames, interleaved left and right: both channels at maximum, both at minimum,
  // then two opposite values that cancel to 0 when averaged.
  stream->deliver_i16({32767, 32767, -32768, -32768, 16384, -16384});
  EXPECT_GT(level->load(), 0.5f);
  // An error after a successful open has no caller to return to, so it shows up in the shared
  // counter and the log.
  stream->fail("The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_TRUE(opened->writer.counters->capture_failed.load());
  EXPECT_TRUE(logs.contains(log::Level::Error, "quorvane::meeting", "Microphone stream error: The requested device"));
  // The stream goes first so that no callback can still be feeding the track while the writer is
  // stopped and the file finalized.
  opened->stream.reset();
  ASSERT_TRUE(stop_track_writer(opened->writer));
  auto reader = WavReader::open(dir / "microphone.wav");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->sample_rate(), 16000u);
  auto samples = *read_track_chunk(*reader, 10);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0], 1.0f);
  EXPECT_EQ(samples[1], -1.0f);  // -32768 reads as -1.0000305 and is clamped when written
  EXPECT_EQ(samples[2], 0.0f);
}

TEST(MicrophoneTest, RefusedWhileRecordingAndReplacesAnEarlierTest) {
  AppState app;
  auto backend = std::make_shared<test::FakeBackend>();
  auto mic = device({.config = {2, 48000, SampleFormat::U16}});
  backend->default_device = mic;
  set_capture_backend(backend);

  ASSERT_TRUE(open_mic_test_stream(app, std::nullopt));
  EXPECT_EQ(mic->live_streams->load(), 1);
  // The lock is a temporary that ends with this statement, so it is not held when the stream is
  // opened again below.
  auto first_cell = (*app.mic_test_stream.lock())->level_cell();
  mic->last_stream->deliver_u16({0, 65535, 32768, 32768});  // all channels, no downmix
  // The values scale to -1, 0.9999695, 0 and 0, and their RMS over four samples is about 0.707.
  // Downmixing first would nearly cancel the first pair and give a level close to 0.
  EXPECT_NEAR(first_cell->load(), std::sqrt((1.0 + 0.9999695 * 0.9999695) / 4), 1e-6);

  ASSERT_TRUE(open_mic_test_stream(app, std::nullopt));
  EXPECT_EQ(mic->live_streams->load(), 1);  // the first test's stream is gone
  // The replacement has its own level starting at 0, not the 0.707 left by the first test.
  EXPECT_EQ((*app.mic_test_stream.lock())->level_cell()->load(), 0.0f);

  // A non-null recording is enough to cause the refusal; its contents are not filled in.
  app.meeting_store.lock()->recording = std::make_unique<ActiveRecording>();
  auto refused = open_mic_test_stream(app, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A meeting is being recorded");
  app.meeting_store.lock()->recording.reset();
  // The backend is set outside AppState, so it has to be removed here or later tests would still
  // see this fake.
  set_capture_backend(nullptr);
}

TEST(Loopback, FramesBecomeMonoSamples) {
  EXPECT_FLOAT_EQ(stereo_frame_to_mono(0.8f, 0.8f), 0.8f);
  EXPECT_FLOAT_EQ(stereo_frame_to_mono(1.0f, 0.6f), 0.8f);
  // Averages beyond full scale are limited to the range -1 to 1.
  EXPECT_EQ(stereo_frame_to_mono(2.0f, 2.0f), 1.0f);
  EXPECT_EQ(stereo_frame_to_mono(-2.0f, -2.0f), -1.0f);
  // NaN compares unequal to everything, itself included, so isnan is needed here.
  EXPECT_TRUE(std::isnan(stereo_frame_to_mono(std::nanf(""), 0.0f)));
}

// Owns everything the loopback worker shares with a test. The worker holds a raw pointer to shell,
// so this object must stay in place until the thread has been joined.
struct LoopbackRun {
  test::TempDir dir;
  test::RecordingShell shell;
  std::shared_ptr<LevelCell> level = std::make_shared<LevelCell>();
  std::shared_ptr<OneShot<StartReport>> report = std::make_shared<OneShot<StartReport>>();
  std::shared_ptr<OneShot<StopAck>> ack = std::make_shared<OneShot<StopAck>>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::optional<TrackWriter> writer;
  std::thread thread;

  void run(std::shared_ptr<test::FakeBackend> backend) {
    writer.emplace(*spawn_track_writer(dir / "system-audio.wav", 48000, MonoClock::now()));
    // Only the sink moves into the worker; writer->control stays here so that the test can read
    // counters and stop the track afterwards.
    LoopbackWorkerInput input{report, std::move(writer->sink), &shell, ack, stop, started, level, backend, 48000};
    thread = std::thread([input = std::move(input)]() mutable { run_system_audio_loopback(std::move(input)); });
  }
  // Covers tests that leave early through a failed ASSERT: destroying a std::thread that is still
  // joinable would terminate the process.
  ~LoopbackRun() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

TEST(Loopback, PacketsReachTheSystemTrackAndLossIsReported) {
  auto backend = std::make_shared<test::FakeBackend>();
  backend->loopback.packets.push_back({{0.8f, 0.8f, 1.0f, 0.6f, 2.0f, 2.0f}});
  // The silent flag overrides the data, so these two frames must be written as 0 and not 0.5.
  backend->loopback.packets.push_back({{0.5f, 0.5f, 0.5f, 0.5f}, /*silent=*/true});
  backend->loopback.packets.push_back({{-0.25f, -0.25f}, false, /*discontinuity=*/true});
  backend->loopback.fail_after_packets = "the playback device was removed";
  log::Capture logs;
  LoopbackRun run;
  run.run(backend);
  std::optional<StartReport> report;
  ASSERT_EQ(run.report->wait_until(std::chrono::steady_clock::now() + 60s, report), OneShot<StartReport>::Wait::Received);
  ASSERT_TRUE(*report);
  EXPECT_EQ(**report, "Speakers");
  std::optional<StopAck> ack;
  // The test never sets stop; the acknowledgement arrives because the scripted failure ends the
  // worker. The deadline keeps a hang from blocking the run forever.
  ASSERT_EQ(run.ack->wait_until(std::chrono::steady_clock::now() + 60s, ack), OneShot<StopAck>::Wait::Received);
  // Joining before the checks ensures the worker has finished with the shell, level and counters.
  run.thread.join();

  auto lost = run.shell.events_named("system-audio-lost");
  ASSERT_EQ(lost.size(), 1u);
  auto payload = json::parse(lost[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["message"], kSystemAudioLostMessage);
  EXPECT_EQ((*payload)["detail"], "Could not inspect loopback audio: the playback device was removed");
  // The last packet was not silent, so a zero here shows that the level is cleared when capture is
  // lost.
  EXPECT_EQ(run.level->load(), 0.0f);
  auto counters = run.writer->control.counters;
  EXPECT_TRUE(counters->capture_failed.load());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::system_audio_windows",
                            "Windows reported a discontinuity in system audio"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "quorvane::meeting",
                            "Windows system-audio capture stopped: Could not inspect loopback audio"));
  // With its sender gone the writer finishes the track by itself.
  ASSERT_TRUE(stop_track_writer(run.writer->control));
  auto reader = WavReader::open(run.dir / "system-audio.wav");
  auto samples = *read_track_chunk(*reader, 100);
  // Samples are cut to 16 bits toward zero: 0.8 * 32767 = 26213.6 becomes 26213, and -0.25 * 32767
  // = -8191.75 becomes -8191. The second value is the average of 1.0 and 0.6, the third is 2.0
  // limited to 1.0, and the two zeros are the silent packet.
  std::vector<float> expected = {26213 / 32767.0f, 26213 / 32767.0f, 1.0f, 0.0f, 0.0f, -8191 / 32767.0f};
  EXPECT_EQ(samples, expected);
}

TEST(Loopback, FailureBeforeCaptureIsTheStartReport) {
  auto backend = std::make_shared<test::FakeBackend>();
  backend->loopback.open_error = "No active speaker or headset is available: there is no default output device";
  LoopbackRun run;
  run.run(backend);
  std::optional<StartReport> report;
  ASSERT_EQ(run.report->wait_until(std::chrono::steady_clock::now() + 60s, report), OneShot<StartReport>::Wait::Received);
  ASSERT_FALSE(*report);
  EXPECT_EQ(report->error(), *backend->loopback.open_error);
  run.thread.join();
  // A failure to open reaches the caller through the start report alone; the lost event and the
  // failure counter are kept for capture that had already begun.
  EXPECT_TRUE(run.shell.events_named("system-audio-lost").empty());
  EXPECT_FALSE(run.writer->control.counters->capture_failed.load());
}

}  // namespace
}  // namespace qv
