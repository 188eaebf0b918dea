// Recording for real from the private PulseAudio daemon of the test services: the default sink
// "spk" is the system audio, the source "mic" (fed by the sink "micsink") the microphone.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <cstdio>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/app_state.hpp"
#include "audio/capture_backend.hpp"
#include "audio/microphone.hpp"
#include "audio/recorder.hpp"
#include "audio/wav_file.hpp"
#include "audio/wav_repair.hpp"
#include "storage/meeting_database.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_PULSE()                                                           \
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set (no test audio server)"

int run(const std::string& command) { return std::system(command.c_str()); }

std::string capture_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

double rms_of(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / v.size());
}

std::vector<float> read_samples(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) return {};
  auto samples = read_track_chunk(*reader, SIZE_MAX);
  return samples ? *samples : std::vector<float>{};
}

// A track's header as it stands on disk, beside the file's length.
struct OnDiskHeader {
  std::uint32_t declared_bytes = 0;  // the data size field
  bool sizes_agree = false;          // RIFF size = data size + 36
  bool within_file = false;          // no more data declared than the file holds
  std::uint64_t frames_on_disk = 0;  // whole sample frames after the header
};
std::optional<OnDiskHeader> on_disk_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[44];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);  // after the header: it only grows
  if (ec) return std::nullopt;
  auto u32 = [&](int at) { return std::uint32_t(h[at]) | std::uint32_t(h[at + 1]) << 8 | std::uint32_t(h[at + 2]) << 16 | std::uint32_t(h[at + 3]) << 24; };
  const std::uint32_t rate = u32(24), block = std::uint32_t(h[32]) | std::uint32_t(h[33]) << 8;
  OnDiskHeader out;
  out.declared_bytes = u32(40);
  const std::uint64_t on_disk = size - 44;
  out.sizes_agree = u32(4) == out.declared_bytes + 36;
  out.within_file = out.declared_bytes <= on_disk && rate > 0 && block > 0;
  out.frames_on_disk = block > 0 ? on_disk / block : 0;
  return out;
}

struct RecorderFixture {
  test::TempHome home;
  AppState app;
  test::RecordingShell shell;
  RecorderFixture() {
    auto opened = open_meeting_database(home.local_data() / "quorvane" / "meetings.sqlite3");
    app.meeting_store.lock()->connection = std::move(opened->connection);
    set_capture_backend(nullptr);  // PulseAudio
  }
};

TEST(PulseCapture, ListsMicrophonesWithoutMonitors) {
  REQUIRE_PULSE();
  auto backend = make_pulse_capture_backend();
  auto inputs = list_audio_inputs(*backend);
  ASSERT_TRUE(inputs) << inputs.error();
  bool found = false;
  for (const auto& input : *inputs) {
    EXPECT_EQ(input.name.find("Monitor"), std::string::npos) << input.name;
    if (input.name == "Microphone") {
      found = true;
      EXPECT_TRUE(input.is_default);
    }
  }
  EXPECT_TRUE(found);
  auto missing = select_input_device(*backend, std::string("microphone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Microphone 'microphone' is no longer available");
}

TEST(PulseCapture, RecordsSpeechPlayedToTheOutputAndTheMicrophone) {
  REQUIRE_PULSE();
  test::TempDir media;
  ASSERT_EQ(run("espeak-ng -w '" + (media / "speech.wav").string() + "' 'the quarterly numbers look good this time' 2>/dev/null"), 0);
  RecorderFixture f;
  auto started = record_start_worker(f.app, f.shell, std::string("Pulse"), std::string("Microphone"));
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run("paplay -d spk '" + (media / "speech.wav").string() + "'"), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(run("paplay -d micsink '" + (media / "speech.wav").string() + "'"), 0);
  std::this_thread::sleep_for(300ms);
  Result<Meeting> stopped = fail(std::string());
  {
    auto store = f.app.meeting_store.lock();
    stopped = finish_meeting_recording(*store, f.app);
  }
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, "processing");

  auto system = read_samples(stopped->system_audio_path);
  auto microphone = read_samples(stopped->microphone_path);
  // The speech lasts about two seconds: the loud part of each track must hold it.
  auto loud_seconds = [](const std::vector<float>& v, double rate) {
    std::size_t loud = 0;
    for (std::size_t i = 0; i + 480 <= v.size(); i += 480) {
      if (rms_of(std::vector<float>(v.begin() + i, v.begin() + i + 480)) > 0.01) loud += 480;
    }
    return loud / rate;
  };
  auto mic_rate = WavReader::open(stopped->microphone_path)->sample_rate();
  EXPECT_EQ(WavReader::open(stopped->system_audio_path)->sample_rate(), 48000u);
  EXPECT_GT(loud_seconds(system, 48000), 1.0);
  EXPECT_GT(loud_seconds(microphone, mic_rate), 1.0);
  // Both tracks span the recording.
  EXPECT_NEAR(system.size() / 48000.0, stopped->duration_seconds, 0.6);
  EXPECT_NEAR(microphone.size() / double(mic_rate), stopped->duration_seconds, 0.6);
  // Other tools read the files the same way.
  EXPECT_EQ(capture_output("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" +
                           stopped->system_audio_path + "'"),
            "48000,1\n");

  auto store = f.app.meeting_store.lock();
  auto stmt = store->connection.prepare("SELECT receipt FROM recording_checks WHERE meeting_id = ?1");
  stmt->bind(1, stopped->id);
  ASSERT_TRUE(*stmt->step());
  auto check = parse_recording_check(*stmt->text(0));
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->system->sound_detected);
  EXPECT_TRUE(check->microphone->sound_detected);
  EXPECT_TRUE(check->system->finalized && check->microphone->finalized);
}

// The meeting's folder deleted a second into a recording: both tracks come back where they were and
// hold the audio from the start to the stop, the tone played before the deletion included.
TEST(PulseCapture, ARecordingWhoseFolderIsDeletedKeepsItsAudio) {
  REQUIRE_PULSE();
  test::TempDir media;
  ASSERT_EQ(run("sox -n -r 48000 -c 2 '" + (media / "tone.wav").string() + "' synth 1 sine 440 vol 0.5"), 0);
  auto play_to_both = [&] {
    std::thread speaker([&] { run("paplay -d spk '" + (media / "tone.wav").string() + "'"); });
    run("paplay -d micsink '" + (media / "tone.wav").string() + "'");
    speaker.join();
  };
  RecorderFixture f;
  auto started = record_start_worker(f.app, f.shell, std::string("Deleted"), std::string("Microphone"));
  ASSERT_TRUE(started) << started.error();
  const auto folder = std::filesystem::path(started->microphone_path).parent_path();
  play_to_both();
  std::filesystem::remove_all(folder);
  std::this_thread::sleep_for(1500ms);  // both writers find the deletion at their next header flush
  EXPECT_TRUE(std::filesystem::exists(started->microphone_path));
  EXPECT_TRUE(std::filesystem::exists(started->system_audio_path));
  play_to_both();
  Result<Meeting> stopped = fail(std::string());
  {
    auto store = f.app.meeting_store.lock();
    stopped = finish_meeting_recording(*store, f.app);
  }
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, "processing");
  const auto mic_rate = WavReader::open(stopped->microphone_path)->sample_rate();
  for (const auto& [track, rate] : {std::pair{stopped->microphone_path, double(mic_rate)},
                                    std::pair{stopped->system_audio_path, 48000.0}}) {
    const auto samples = read_samples(track);
    EXPECT_NEAR(samples.size() / rate, stopped->duration_seconds, 0.6) << track;
    // Loud blocks in the first and in the second half of the recording: both tones are there.
    const std::size_t half = samples.size() / 2, block = 480;
    std::size_t loud_before = 0, loud_after = 0;
    for (std::size_t i = 0; i + block <= samples.size(); i += block) {
      if (rms_of(std::vector<float>(samples.begin() + i, samples.begin() + i + block)) > 0.05) (i < half ? loud_before : loud_after) += block;
    }
    EXPECT_GT(loud_before / rate, 0.5) << track;
    EXPECT_GT(loud_after / rate, 0.5) << track;
  }
  auto store = f.app.meeting_store.lock();
  auto stmt = store->connection.prepare("SELECT receipt FROM recording_checks WHERE meeting_id = ?1");
  stmt->bind(1, stopped->id);
  ASSERT_TRUE(*stmt->step());
  auto check = parse_recording_check(*stmt->text(0));
  ASSERT_TRUE(check && check->microphone && check->system);
  EXPECT_TRUE(check->microphone->finalized && check->system->finalized);
}

TEST(PulseCapture, MicrophoneTestMetersWhatTheMicrophoneHears) {
  REQUIRE_PULSE();
  test::TempDir media;
  ASSERT_EQ(run("sox -n -r 44100 -c 2 '" + (media / "tone.wav").string() + "' synth 1.5 sine 500 vol 0.5"), 0);
  RecorderFixture f;
  ASSERT_TRUE(open_mic_test_stream(f.app, std::string("Microphone")));
  auto cell = (*f.app.mic_test_stream.lock())->level_cell();
  std::atomic<bool> done{false};
  std::thread player([&] {
    run("paplay -d micsink '" + (media / "tone.wav").string() + "'");
    done = true;
  });
  float heard = 0;  // the cell holds the level of the last buffer: watch it while the tone plays
  while (!done) {
    heard = std::max(heard, cell->load());
    std::this_thread::sleep_for(10ms);
  }
  player.join();
  EXPECT_GT(heard, 0.1f);
  EXPECT_LE(heard, 1.0f);
  f.app.mic_test_stream.lock()->reset();  // stopping the test releases the stream
}

// Started by the crash test below as a separate process that is killed while it records.
TEST(PulseCapture, DISABLED_RecordUntilKilled) {
  RecorderFixture f;
  auto started = record_start_worker(f.app, f.shell, std::string("Crash"), std::nullopt);
  if (!started) {
    std::printf("failed %s\n", started.error().c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("started %s\n", started->system_audio_path.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
}

TEST(PulseCapture, KilledRecordingLeavesARepairableTrack) {
  REQUIRE_PULSE();
  test::TempHome home;  // the child inherits this home
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl("/proc/self/exe", "child", "--gtest_also_run_disabled_tests",
          "--gtest_filter=PulseCapture.DISABLED_RecordUntilKilled", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* from_child = fdopen(out[0], "r");
  char line[4096] = {};
  std::string path;
  while (fgets(line, sizeof line, from_child)) {
    std::string text = line;
    if (text.starts_with("started ")) {
      path = text.substr(8, text.size() - 9);
      break;
    }
    if (text.starts_with("failed ")) break;
  }
  auto started_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(path.empty()) << line;
  const std::string microphone_path = (std::filesystem::path(path).parent_path() / "microphone.wav").string();
  // While the child records, every look at a track sees what a crash at that moment would leave
  // (the page cache is shared): a valid header that never declares more than the file holds. The
  // child is killed once each track's header has been seen to describe three different lengths,
  // so the header follows the samples while recording, not only at the stop. (How far behind it
  // may be is a matter of the machine's load; the crash benchmark measures what a kill loses.)
  std::map<std::string, std::set<std::uint32_t>> declared;
  // What the last look before the kill saw of the system-audio track: all of it was on disk,
  // so the repaired track must hold at least that much.
  std::uint64_t frames_seen = 0;
  auto look = [&](const std::string& track) {
    auto header = on_disk_header(track);
    if (!header) return;  // not created yet
    if (track == path) frames_seen = header->frames_on_disk;
    // (The two size fields are written one after the other, so a look can fall between them.)
    EXPECT_TRUE(header->within_file) << track;
    if (header->declared_bytes > 0) declared[track].insert(header->declared_bytes);
  };
  const auto followed = [&] { return declared[path].size() >= 3 && declared[microphone_path].size() >= 3; };
  while (!followed() && std::chrono::steady_clock::now() - started_at < 60s) {
    look(path);
    look(microphone_path);
    std::this_thread::sleep_for(20ms);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  fclose(from_child);
  EXPECT_TRUE(followed()) << "lengths seen in the headers while recording: " << declared[path].size() << " and "
                          << declared[microphone_path].size();

  // The headers as the killed writers left them, before any repair.
  for (const std::string& track : {path, microphone_path}) {
    auto header = on_disk_header(track);
    ASSERT_TRUE(header) << track;
    EXPECT_TRUE(header->sizes_agree && header->within_file) << track;
    EXPECT_GT(header->declared_bytes, 0u) << track;  // flushed at least once while recording
  }
  ASSERT_TRUE(repair_interrupted_wav(path));
  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader);
  // The repair keeps every sample the killed writer had put on disk. (How much audio a kill loses
  // against the wall clock depends on the machine's load and is measured by the crash benchmark.)
  EXPECT_GT(frames_seen, 0u);
  EXPECT_GE(reader->sample_count(), frames_seen);
  EXPECT_EQ(capture_output("ffprobe -v error -show_entries stream=sample_rate -of csv=p=0 '" + path + "'"), "48000\n");
}

}  // namespace
}  // namespace qv
