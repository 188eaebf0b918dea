// Imports of real files made at test time with espeak-ng, sox and ffmpeg.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "app/app_state.hpp"
#include "app/support/log.hpp"
#include "audio/audio_import.hpp"
#include "audio/wav_file.hpp"
#include "commands/export_command.hpp"
#include "processing/processing_run.hpp"
#include "processing/stop_retry_workers.hpp"
#include "storage/meeting_database.hpp"
#include "storage/meeting_queries.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

// Returns void because ASSERT_EQ leaves the function it stands in. A failing command therefore
// marks the test as failed and ends this helper, but not its caller. Output is dropped, and
// callers put paths in single quotes themselves.
void sh(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Speech and its encodings, each made on first use and kept for the whole program.
class Media {
 public:
  static Media& get() {
    static Media media;
    return media;
  }
  // The name selects the command that makes the file, and a file that exists is returned at once.
  // A name without a command yields a path where nothing was made, so a new sample needs its own
  // line here. There is no lock: tests with several threads look their files up first.
  std::filesystem::path operator/(const std::string& name) {
    auto path = dir_ / name;
    if (std::filesystem::exists(path)) return path;
    auto out = "'" + path.string() + "'";
    auto speech = "'" + (dir_ / "speech.wav").string() + "'";
    if (name == "speech.mp3") sh("ffmpeg -y -i " + speech + " -c:a libmp3lame -b:a 64k " + out);
    if (name == "speech.m4a") sh("ffmpeg -y -i " + speech + " -c:a aac " + out);
    if (name == "speech.aac") sh("ffmpeg -y -i " + speech + " -c:a aac -f adts " + out);
    if (name == "speech.flac") sh("ffmpeg -y -i " + speech + " -c:a flac " + out);
    // The container follows from the extension of the output path; the codec is Vorbis for both.
    if (name == "speech.ogg" || name == "speech.webm") sh("ffmpeg -y -i " + speech + " -c:a libvorbis " + out);
    if (name == "speech.opus.ogg") sh("ffmpeg -y -i " + speech + " -c:a libopus " + out);
    if (name == "video-only.mp4") sh("ffmpeg -y -f lavfi -i testsrc=d=1:s=64x64 -c:v mpeg4 " + out);
    // Ten seconds with a different tone in each channel. At 44100 Hz that is 441000 frames, which
    // become 160000 samples at 16 kHz, a whole number the tests compare exactly.
    if (name == "stereo.wav") sh("sox -n -r 44100 -c 2 -b 16 " + out + " synth 10 sine 440 sine 660 vol 0.5");
    if (name == "mono16k.wav") sh("sox -n -r 16000 -c 1 -b 16 " + out + " synth 2 sine 300 vol 0.5");
    if (name == "mono-then-stereo.mp3") {
      // Two MP3 files joined byte for byte: the decoder's frames go from one channel to two.
      auto mono = dir_ / "part-mono.mp3";
      auto stereo = dir_ / "part-stereo.mp3";
      sh("ffmpeg -y -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 -ac 1 -c:a libmp3lame '" +
         mono.string() + "'");
      sh("ffmpeg -y -f lavfi -i sine=frequency=660:duration=2:sample_rate=44100 -ac 2 -c:a libmp3lame '" +
         stereo.string() + "'");
      test::write_file(path, test::read_file(mono) + test::read_file(stereo));
    }
    return path;
  }
  // Length of the spoken sample, taken from the WAV itself because it depends on the installed
  // voice. The decoded encodings are measured against it.
  double speech_seconds = 0;

 private:
  // The body can use dir_ although it is declared last, since all members are initialised before
  // the body runs.
  Media() {
    auto speech = dir_ / "speech.wav";
    sh("espeak-ng -w '" + speech.string() + "' 'we agreed to ship the import feature next week'");
    auto reader = WavReader::open(speech);
    speech_seconds = double(reader->sample_count()) / reader->sample_rate();
  }
  test::TempDir dir_;
};

// Seconds of audio the ffmpeg program itself gets out of a file (16 kHz mono).
double ffmpeg_seconds(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  sh("ffmpeg -y -i '" + file.string() + "' -ac 1 -ar 16000 -f s16le '" + scratch.string() + "'");
  // Raw 16-bit samples without a header, two bytes each: 64000 bytes are 32000 samples, or 2
  // seconds.
  return static_cast<double>(std::filesystem::file_size(scratch)) / 2.0 / 16000.0;
}

// Overwrites three 16-byte runs inside the audio data: a quarter, a half and three quarters of
// the way through (the "mdat" box of an MP4 file, the whole file otherwise).
std::string damaged_copy(const std::string& bytes) {
  std::string out = bytes;
  std::size_t first = 0, end = out.size();
  // Taken as an MP4 data box when the name appears within the first 64 bytes. Further in, the same
  // four letters could be chance bytes of another format.
  if (auto mdat = out.find("mdat"); mdat != std::string::npos && mdat < 64) {
    first = mdat + 4;
    // The box size is stored in the four bytes before its name, highest byte first: 00 00 10 00 is
    // 4096. It counts from the size field itself, so the end is the start of that field plus the
    // size, kept within the file.
    unsigned char* size = reinterpret_cast<unsigned char*>(out.data()) + mdat - 4;
    std::size_t box = (std::size_t(size[0]) << 24) | (std::size_t(size[1]) << 16) | (std::size_t(size[2]) << 8) | size[3];
    end = std::min(out.size(), mdat - 4 + box);
  }
  for (double at : {0.25, 0.5, 0.75}) {
    // With first 0 and end 8000 the runs start at 2000, 4000 and 6000. The range must span at
    // least 64 bytes, or the run at three quarters would pass its end.
    std::size_t start = first + static_cast<std::size_t>((end - first) * at);
    // A fixed pattern, so a failure can be repeated: the first byte is 0x5A, the second 0x5A ^
    // 0x25 = 0x7F. The cast keeps the low eight bits of the larger products.
    for (std::size_t i = 0; i < 16; ++i) out[start + i] = static_cast<char>(0x5A ^ (i * 37));
  }
  return out;
}

TEST(AudioDecode, CommonFormatsBecome16kHzWithTheExpectedLength) {
  auto& media = Media::get();
  test::TempDir out;
  for (std::string name : {"speech.mp3", "speech.m4a", "speech.flac", "speech.ogg", "speech.webm"}) {
    auto wav = out / (name + ".wav");
    auto decoded = decode_audio_file_to_wav(media / name, wav);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    auto reader = WavReader::open(wav);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->sample_rate(), 16000u);
    // The count returned by the decoder must agree with the one read back from the finished file.
    EXPECT_EQ(reader->sample_count(), decoded->samples_16k);
    // Lossy encoders pad the start and end, so the length may differ by up to 0.08 seconds.
    EXPECT_NEAR(reader->sample_count() / 16000.0, media.speech_seconds, 0.08) << name;
    // Speech, not silence.
    auto samples = *read_track_chunk(*reader, SIZE_MAX);
    double energy = 0;
    for (float x : samples) energy += double(x) * x;
    // Root mean square of the samples. A decoder that wrote the right number of zeros would pass
    // the length check but not this one.
    EXPECT_GT(std::sqrt(energy / samples.size()), 0.01) << name;
  }
}

TEST(AudioDecode, StereoIsAveragedAndResampled) {
  auto& media = Media::get();
  test::TempDir out;
  auto decoded = decode_audio_file_to_wav(media / "stereo.wav", out / "m.wav");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->source_rate, 44100u);
  // 10 seconds at 16000 samples, with none lost at the end of resampling.
  EXPECT_EQ(decoded->samples_16k, 160000u);
  // A 16 kHz mono file is copied sample for sample.
  auto same = decode_audio_file_to_wav(media / "mono16k.wav", out / "same.wav");
  ASSERT_TRUE(same);
  auto ra = WavReader::open(out / "same.wav");
  auto rb = WavReader::open(media / "mono16k.wav");
  auto a = *read_track_chunk(*ra, SIZE_MAX);
  auto b = *read_track_chunk(*rb, SIZE_MAX);
  ASSERT_EQ(a.size(), b.size());
  float worst = 0;
  // Keeps the largest difference, so a single wrong sample is enough to fail.
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  // Near full scale the two factors shift a value by almost one 16-bit step, and rounding adds up
  // to half a step: together 1.5 steps.
  EXPECT_LE(worst, 1.5f / 32767);  // x / 32768 when decoded, x 32767 when written
}

TEST(AudioDecode, ChannelCountMayChangeBetweenFrames) {
  auto& media = Media::get();
  test::TempDir out;
  // Each decoded frame is averaged over its own channels; the stereo half is not refused.
  auto decoded = decode_audio_file_to_wav(media / "mono-then-stereo.mp3", out / "m.wav");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->source_rate, 44100u);
  // Two seconds of each part. The tolerance covers the padding that MP3 encoding adds to both.
  EXPECT_NEAR(decoded->samples_16k / 16000.0, 4.0, 0.15);
  auto reader = WavReader::open(out / "m.wav");
  auto samples = *read_track_chunk(*reader, SIZE_MAX);
  ASSERT_GT(samples.size(), 56000u);
  float loudest = 0;
  // At 16 kHz these samples run from 2.5 to 3.5 seconds, well inside the stereo half, which starts
  // near 2 seconds. The join and the padding at the end are left out.
  for (std::size_t i = 40000; i < 56000; ++i) loudest = std::max(loudest, std::abs(samples[i]));
  // Both channels of the stereo part carry the tone at about 0.084 (the tone upmixed at -3 dB):
  // their mean, not their sum.
  EXPECT_NEAR(loudest, 0.084f, 0.01f);
}

TEST(AudioDecode, RefusedFiles) {
  auto& media = Media::get();
  test::TempDir out;
  test::write_file(out / "notes.txt", "just some text, not audio at all\n");
  // A playlist must not make the decoder open other files.
  test::write_file(out / "list.m3u8", "#EXTM3U\n#EXTINF:10,\n" + (media / "stereo.wav").string() + "\n");
  test::write_file(out / "list.ffconcat", "ffconcat version 1.0\nfile '" + (media / "stereo.wav").string() + "'\n");
  // Compared as a prefix, because the text for a damaged file continues with a detail that the
  // test does not fix. Both playlists name a WAV that decodes on its own, so a decoder that
  // followed them would succeed and fail the test.
  struct Case { std::filesystem::path file; std::string prefix; };
  std::vector<Case> cases = {
      {media / "speech.opus.ogg",
       "Opus audio is not supported yet. Convert this file to WAV, MP3, or FLAC, then import it again."},
      {media / "video-only.mp4", "The file has no audio track"},
      {out / "notes.txt", "Unsupported or damaged audio file: "},
      {out / "list.m3u8", "Unsupported or damaged audio file: "},
      {out / "list.ffconcat", "Unsupported or damaged audio file: "},
      {out / "missing.mp3", "Could not open audio file: No such file or directory (os error 2)"},
      {out.path(), "Could not open audio file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // The cases share one output path, which does no harm as each is expected to be refused.
    auto decoded = decode_audio_file_to_wav(c.file, out / "x.wav");
    ASSERT_FALSE(decoded) << c.file;
    EXPECT_TRUE(decoded.error().starts_with(c.prefix)) << c.file << ": " << decoded.error();
  }
}

TEST(AudioDecode, DamagedPacketsAreSkipped) {
  auto& media = Media::get();
  test::TempDir out;
  std::string bytes = test::read_file(media / "speech.mp3");
  // Inverts 600 bytes from a third of the way in. No byte equals its own complement, so each of
  // them really changes.
  for (std::size_t at = bytes.size() / 3; at < bytes.size() / 3 + 600; ++at) bytes[at] = static_cast<char>(0xFF - bytes[at]);
  test::write_file(out / "damaged.mp3", bytes);
  auto decoded = decode_audio_file_to_wav(out / "damaged.mp3", out / "d.wav");
  ASSERT_TRUE(decoded) << decoded.error();
  // The damage covers a small part of the file, so well over half of the speech must remain.
  // Stopping at the first bad packet would leave about a third.
  EXPECT_GT(decoded->samples_16k / 16000.0, media.speech_seconds * 0.6);
}

TEST(AudioDecode, AFewDamagedPacketsLoseOnlyTheirOwnAudio) {
  auto& media = Media::get();
  test::TempDir out;
  for (std::string name : {"speech.mp3", "speech.m4a", "speech.aac", "speech.ogg", "speech.flac"}) {
    auto damaged = out / ("damaged-" + name);
    test::write_file(damaged, damaged_copy(test::read_file(media / name)));
    // Measured on the damaged copy, not on the intact file: what is unreadable for the ffmpeg
    // program is not asked of the decoder either.
    const double reference = ffmpeg_seconds(damaged, out / "reference.raw");
    auto decoded = decode_audio_file_to_wav(damaged, out / "d.wav");
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    // As much as the ffmpeg program gets (an OGG page that fails its checksum is lost whole).
    EXPECT_GE(decoded->samples_16k / 16000.0, reference - 0.1) << name;
    // If the reference were 0.1 seconds or less, the comparison above would accept an empty
    // result; this one does not.
    EXPECT_GT(decoded->samples_16k, 0u) << name;
  }
}

TEST(AudioDecode, MeetingAudioStopsAtTheWavSizeLimit) {
  auto& media = Media::get();
  test::TempDir out;
  // An odd limit: the file keeps whole samples only, and says how many it has.
  auto decoded = decode_audio_file_to_wav(media / "stereo.wav", out / "m.wav", 100'001);
  ASSERT_TRUE(decoded) << decoded.error();
  // 100001 bytes hold 50000 whole 16-bit samples, and the odd byte is dropped. The source would
  // give 160000 samples, so the limit is really reached.
  EXPECT_EQ(decoded->samples_16k, 50'000u);
  // 44 bytes of WAV header come on top of the limit, which counts sample data alone.
  EXPECT_EQ(std::filesystem::file_size(out / "m.wav"), 44u + 100'000u);
  EXPECT_EQ(WavReader::open(out / "m.wav")->sample_count(), 50'000u);
}

TEST(AudioDecode, OnlyRegularFilesAreRead) {
  auto& media = Media::get();
  test::TempDir out;
  // Opening a pipe for reading blocks until a writer appears, and /dev/zero has no end. Both must
  // be refused by file type, before any attempt to read them.
  ASSERT_EQ(::mkfifo((out / "pipe.mp3").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", out / "zero.mp3");
  std::filesystem::create_symlink(media / "speech.mp3", out / "link.mp3");
  for (auto file : {out / "pipe.mp3", out / "zero.mp3"}) {
    // Runs on its own thread so that a decoder that blocks shows up as a timeout here and does not
    // hang the whole program.
    auto decoding = std::async(std::launch::async, [&] { return decode_audio_file_to_wav(file, out / "x.wav"); });
    if (decoding.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let a reader blocked on the pipe go before failing.
      int fd = ::open((out / "pipe.mp3").c_str(), O_WRONLY | O_NONBLOCK);
      // The open fails with -1 when no reader is waiting on the pipe. Releasing a reader matters
      // because the future from std::async waits for its thread when destroyed, which happens as
      // soon as FAIL returns.
      if (fd >= 0) ::close(fd);
      FAIL() << file << " was not refused";
    }
    auto decoded = decoding.get();
    ASSERT_FALSE(decoded) << file;
    EXPECT_EQ(decoded.error(), "Could not open audio file: only regular files can be imported") << file;
  }
  // A link to a regular file is read through.
  EXPECT_TRUE(decode_audio_file_to_wav(out / "link.mp3", out / "x.wav"));
}

TEST(AudioDecode, FfmpegMessagesGoToTheLog) {
  auto& media = Media::get();
  test::TempDir out;
  std::string bytes = test::read_file(media / "speech.mp3");
  for (std::size_t at = bytes.size() / 3; at < bytes.size() / 3 + 600; ++at) bytes[at] = static_cast<char>(0xFF - bytes[at]);
  test::write_file(out / "damaged.mp3", bytes);

  log::Capture capture;
  // Text buffered earlier has to leave before descriptor 2 is redirected, or it would end up in
  // the file and look like output of the decoder.
  std::fflush(stderr);
  // A second descriptor for the real stderr, needed to put it back afterwards.
  int saved = ::dup(2);
  int redirected = ::open((out / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(redirected, 2);
  auto decoded = decode_audio_file_to_wav(out / "damaged.mp3", out / "d.wav");
  // Flushed while still redirected, so that anything the decoder left in the buffer lands in the
  // file and is noticed.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(redirected);
  // Checked after stderr is restored, so that a failure here is printed where it can be seen.
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(test::read_file(out / "stderr.txt"), "");
  bool reported = false;
  for (const auto& r : capture.records()) {
    if (r.target != "quorvane::audio" || r.level != log::Level::Error) continue;
    reported = true;
    EXPECT_FALSE(r.message.ends_with("\n")) << r.message;
  }
  // Proves that the damage did cause messages. Without it, an empty stderr file would say nothing
  // about where they go.
  EXPECT_TRUE(reported);
}

// A RecordingShell whose asset-folder and event calls can be hooked.
class HookedShell : public test::RecordingShell {
 public:
  // The hook runs before the call is passed on, on the importing thread. An import makes this call
  // after its folder exists and before it decodes, so tests use it to change the state at that
  // moment.
  Status allow_asset_directory(const std::filesystem::path& folder, bool recursive) override {
    if (on_allow) on_allow(folder);
    return RecordingShell::allow_asset_directory(folder, recursive);
  }
  // The hook has to see the payload first, as it is moved into the base class afterwards.
  Status emit_all(std::string_view event, std::string payload) override {
    if (on_event) on_event(event, payload);
    return RecordingShell::emit_all(event, std::move(payload));
  }
  // Both may stay empty, in which case the calls are just recorded. Set them before the import
  // starts, as nothing here guards them against a running one.
  std::function<void(const std::filesystem::path&)> on_allow;
  std::function<void(std::string_view, const std::string&)> on_event;
};

// Gives each test an empty library in a temporary home, with the application state and the shell
// an import needs.
class AudioImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_meeting_database(home.local_data() / "quorvane" / "meetings.sqlite3");
    ASSERT_TRUE(opened);
    // The store takes over the open connection, so imports and checks use the same database.
    app.meeting_store.lock()->connection = std::move(opened->connection);
  }
  // The lock is a temporary that lives to the end of the expression, so the rows are loaded under
  // it.
  std::size_t rows() { return load_meetings(app.meeting_store.lock()->connection).size(); }

  // A root that does not exist sets ec and counts as 0, so this also works before the first
  // import. It counts every direct entry, plain files included.
  std::size_t folders(const std::filesystem::path& root) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }

  // Declared before app so that it is destroyed after it: the database file lies inside this
  // folder, and app holds the connection.
  test::TempHome home;
  AppState app;
  HookedShell shell;
};

TEST_F(AudioImport, ImportedFileBecomesAMeetingWithItsOriginal) {
  auto& media = Media::get();
  test::TempDir src;
  // The upper-case extension shows that the kept copy takes it over unchanged, as original.WAV,
  // while the title drops it.
  std::filesystem::copy_file(media / "stereo.wav", src / "interview.WAV");
  auto imported = import_audio_worker(app, shell, src / "interview.WAV");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->title, "interview");
  // 160000 samples at 16000 per second, exactly 10, so no tolerance is needed.
  EXPECT_DOUBLE_EQ(imported->duration_seconds, 10.0);
  // An import has just the one mixed track. The microphone and system tracks of a recording stay
  // empty.
  EXPECT_TRUE(imported->microphone_path.empty());
  EXPECT_TRUE(imported->system_audio_path.empty());
  ASSERT_TRUE(imported->mixed_audio_path);
  auto folder = std::filesystem::path(*imported->mixed_audio_path).parent_path();
  EXPECT_EQ(folder.parent_path(), home.local_data() / "quorvane" / "meetings");
  EXPECT_TRUE(std::filesystem::exists(folder / "original.WAV"));
  EXPECT_EQ(WavReader::open(*imported->mixed_audio_path)->sample_count(), 160000u);
  // Queued, announced and handed to processing (which ends one way or the other).
  EXPECT_NE(imported->status, "processing");
  // The first event must already say "processing", although the returned meeting has moved on by
  // then.
  ASSERT_FALSE(shell.events_named("meeting-state-changed").empty());
  EXPECT_NE(shell.events_named("meeting-state-changed")[0].payload.find("\"status\":\"processing\""), std::string::npos);

  // Without an extension there is no original copy.
  std::filesystem::copy_file(media / "mono16k.wav", src / "memo");
  auto plain = import_audio_worker(app, shell, src / "memo");
  ASSERT_TRUE(plain) << plain.error();
  auto plain_folder = std::filesystem::path(*plain->mixed_audio_path).parent_path();
  // Looks at each name in the folder, so a copy with an unexpected extension would be found as
  // well.
  for (const auto& entry : std::filesystem::directory_iterator(plain_folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("original")) << entry.path();
  }
  EXPECT_FALSE(std::filesystem::exists(plain_folder / "original."));
}

TEST_F(AudioImport, RefusalsLeaveNothingBehind) {
  auto& media = Media::get();
  const auto root = home.local_data() / "quorvane" / "meetings";
  auto folders = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  };

  *app.processing_slot.lock() = std::string("other");
  // Each block sets one obstacle, tries the import and clears the obstacle again. A leftover would
  // make the next refusal come from the wrong check.
  EXPECT_EQ(import_audio_worker(app, shell, media / "speech.mp3").error(), "Wait for the current meeting to finish processing");
  app.processing_slot.lock()->reset();

  // An atomic flag of its own, apart from the recording object in the store below. The two are
  // checked separately and have different messages.
  app.recording_active->store(true);
  EXPECT_EQ(import_audio_worker(app, shell, media / "speech.mp3").error(),
            "A recording is in progress \xE2\x80\x94 import this file after the meeting ends.");
  app.recording_active->store(false);

  app.meeting_store.lock()->recording = std::make_unique<ActiveRecording>();
  EXPECT_EQ(import_audio_worker(app, shell, media / "speech.mp3").error(), "Stop the current recording before importing audio");
  app.meeting_store.lock()->recording.reset();

  // A library that failed to open answers with its own stored message, word for word.
  app.meeting_store.lock()->library_error = "Failed to open meeting library: broken";
  EXPECT_EQ(import_audio_worker(app, shell, media / "speech.mp3").error(), "Failed to open meeting library: broken");
  app.meeting_store.lock()->library_error.reset();

  // With the obstacles gone the import gets as far as the file, and its codec is what stops it.
  auto opus = import_audio_worker(app, shell, media / "speech.opus.ogg");
  ASSERT_FALSE(opus);
  EXPECT_TRUE(opus.error().starts_with("Opus audio is not supported yet."));
  // Counted once at the end, so it covers all the refusals above: no folder, no row and no event
  // from any of them.
  EXPECT_EQ(folders(), 0u);
  EXPECT_EQ(rows(), 0u);
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(AudioImport, FilesAreCheckedBeforeTheFolderIsMade) {
  auto& media = Media::get();
  test::TempDir src;
  test::write_file(src / "notes.txt", "just some text, not audio at all\n");
  ASSERT_EQ(::mkfifo((src / "pipe.wav").c_str(), 0600), 0);
  // No meeting folder could be made there: each file still gets its own refusal.
  test::write_file(home.home() / "a-file", "");
  // A regular file stands where a parent folder is needed, so creating the meeting folder would
  // fail. An import that made the folder first would report that and not the fault of the file.
  app.settings.lock()->recording_directory = (home.home() / "a-file" / "meetings").string();
  auto text = import_audio_worker(app, shell, src / "notes.txt");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("Unsupported or damaged audio file: ")) << text.error();
  auto opus = import_audio_worker(app, shell, media / "speech.opus.ogg");
  ASSERT_FALSE(opus);
  EXPECT_TRUE(opus.error().starts_with("Opus audio is not supported yet.")) << opus.error();
  // On its own thread for the same reason as above: if the pipe were opened, the call would block
  // until a writer came.
  auto pipe = std::async(std::launch::async, [&] { return import_audio_worker(app, shell, src / "pipe.wav"); });
  if (pipe.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    int fd = ::open((src / "pipe.wav").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "the pipe was opened";
  }
  EXPECT_EQ(pipe.get().error(), "Could not open audio file: only regular files can be imported");

  // With the default folder back, creation could succeed, so the counts below show that the check
  // comes first and leaves nothing.
  app.settings.lock()->recording_directory.reset();
  EXPECT_EQ(import_audio_worker(app, shell, src / "pipe.wav").error(),
            "Could not open audio file: only regular files can be imported");
  EXPECT_EQ(folders(home.local_data() / "quorvane" / "meetings"), 0u);
  EXPECT_EQ(rows(), 0u);
}

TEST_F(AudioImport, ARecordingStartedWhileTheFileWasDecodedRefusesTheImport) {
  auto& media = Media::get();
  // The meeting's folder is opened for playback before its audio is decoded; a recording
  // starts right then.
  shell.on_allow = [&](const std::filesystem::path&) {
    app.meeting_store.lock()->recording = std::make_unique<ActiveRecording>();
  };
  // The state was clear when the import began, so this answer comes from a check made later,
  // before the row is stored. The folder made in between has to be removed again.
  EXPECT_EQ(import_audio_worker(app, shell, media / "speech.mp3").error(), "Stop the current recording before importing audio");
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(folders(home.local_data() / "quorvane" / "meetings"), 0u);
  EXPECT_TRUE(shell.events().empty());
}

// Hears the same words in every piece.
class HeardModel : public SpeechModel {
 public:
  // Nothing to load, so the processing step depends on no model files. The fixed text lets a test
  // recognise a transcript that came from here.
  Status ensure_loaded(bool) override { return ok(); }
  Result<std::string> transcribe(std::span<const float>) override { return std::string("we agreed to ship it"); }
};

TEST_F(AudioImport, ImportsCalledAtOnceTakeTurns) {
  auto& media = Media::get();
  test::TempDir src;
  const auto not_audio = src / "notes.mp3";
  test::write_file(not_audio, "just some text, not audio at all\n");
  std::vector<std::filesystem::path> files;
  // Indexes 3, 10 and 17 are the text file; of the rest, odd ones are the MP3 and even ones the
  // WAV. The paths are looked up here, on one thread, because Media makes missing files without a
  // lock.
  for (int i = 0; i < 20; ++i) files.push_back(i % 7 == 3 ? not_audio : media / (i % 2 ? "speech.mp3" : "mono16k.wav"));
  HeardModel model;
  // Sized in advance, so each thread writes its own element and the vector never moves. A thread
  // that wrote nothing would leave an empty error, which fails the checks on refusals below.
  std::vector<Result<Meeting>> results(files.size(), fail(std::string()));
  {
    // Holds the threads back until all 20 have arrived, so that the imports really compete.
    std::latch start(static_cast<std::ptrdiff_t>(files.size()));
    // The jthreads join at the end of this scope, which is declared after the latch they use.
    // After it the results may be read without a lock.
    std::vector<std::jthread> imports;
    for (std::size_t i = 0; i < files.size(); ++i) {
      imports.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = import_audio_worker(app, shell, files[i], &model, std::chrono::milliseconds(20));
      });
    }
  }
  // Each import answers its own meeting, processed, or its own refusal; none of them leaves a
  // meeting it did not answer.
  std::set<std::string> answered;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& result = results[i];
    if (result) {
      EXPECT_NE(files[i], not_audio);
      EXPECT_EQ(result->status, "ready") << result->processing_error.value_or("");
      EXPECT_EQ(result->transcript, "we agreed to ship it");
      // The insert reports false for an id already seen, so two imports that answered the same
      // meeting would be caught.
      EXPECT_TRUE(answered.insert(result->id).second) << result->id;
      continue;
    }
    // Called only after another import's run had begun: refused as the page's second click is.
    if (result.error() == "Wait for the current meeting to finish processing") continue;
    EXPECT_EQ(files[i], not_audio) << result.error();
    EXPECT_TRUE(result.error().starts_with("Unsupported or damaged audio file: ")) << result.error();
  }
  // Refusals for a busy slot are allowed above, so this keeps the test from passing when no import
  // got through at all.
  EXPECT_GE(answered.size(), 1u);
  auto meetings = load_meetings(app.meeting_store.lock()->connection);
  // Together with the lookup of each id below, this makes stored and answered meetings the same
  // set. The folder count then rules out folders left by refused imports.
  EXPECT_EQ(meetings.size(), answered.size());
  for (const auto& m : meetings) {
    EXPECT_TRUE(answered.contains(m.id)) << m.id << " " << m.status << " " << m.processing_error.value_or("");
    EXPECT_EQ(m.status, "ready");
  }
  EXPECT_EQ(folders(home.local_data() / "quorvane" / "meetings"), answered.size());
  // A slot left occupied would make later imports answer that a meeting is still being processed.
  EXPECT_FALSE(app.processing_slot.lock()->has_value());
}

TEST_F(AudioImport, ARecordingStartRefusesTheImportsWaitingTheirTurn) {
  auto& media = Media::get();
  // Another import holds the turn; this one waits behind it.
  std::unique_lock other(app.import_turn);
  // Made before the thread starts, so that encoding the sample does not use up the pause below.
  const auto file = media / "speech.mp3";
  auto waiting = std::async(std::launch::async, [&] { return import_audio_worker(app, shell, file); });
  // Time to pass its first checks and wait (were it later, its first check refuses it the same).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.recording_active->store(true);
  // Answered while the other import still runs, not after it.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The turn is still held by this thread, so the answer proves that the waiting import watches
  // the recording flag and does not just block on the lock.
  EXPECT_EQ(waiting.get().error(), "A recording is in progress \xE2\x80\x94 import this file after the meeting ends.");
  other.unlock();
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(folders(home.local_data() / "quorvane" / "meetings"), 0u);
}

TEST_F(AudioImport, AnotherRunTakingTheSlotAfterTheInsertIsWaitedFor) {
  auto& media = Media::get();
  HeardModel model;
  // A retry takes the slot as the imported meeting is queued.
  shell.on_event = [&](std::string_view name, const std::string& payload) {
    // Runs inside the import's own call, after the row is stored and before its run starts. That
    // is the gap in which another run can take the slot.
    if (name == "meeting-state-changed" && payload.find("\"status\":\"processing\"") != std::string::npos)
      *app.processing_slot.lock() = std::string("other");
  };
  // The key of the first entry is the meeting id. It is copied out while the lock is held, since
  // the entry may be gone right after.
  auto waiting_id = [&]() -> std::optional<std::string> {
    auto waiting = app.waiting_imports.lock();
    if (waiting->empty()) return std::nullopt;
    return waiting->begin()->first;
  };
  auto wait_until_waiting = [&] {
    // Up to 6000 rounds of 10 ms, about 60 seconds, and then an empty answer that the caller's
    // ASSERT reports.
    for (int i = 0; i < 6000 && !waiting_id(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return waiting_id();
  };

  // The other run ends: the import's own run follows.
  auto imported = std::async(std::launch::async, [&] {
    return import_audio_worker(app, shell, media / "speech.flac", &model, std::chrono::milliseconds(10));
  });
  auto id = wait_until_waiting();
  ASSERT_TRUE(id);
  // The meeting is in the library while its import still waits, which is why a cancel can address
  // it by id.
  EXPECT_EQ(rows(), 1u);
  // Frees the slot in place of the other run; the import must notice this by itself.
  app.processing_slot.lock()->reset();
  auto done = imported.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->id, *id);
  EXPECT_EQ(done->status, "ready");
  EXPECT_TRUE(app.waiting_imports.lock()->empty());

  // Cancelled while it waits: its meeting goes back to `recorded`, the reason its own.
  auto cancelled = std::async(std::launch::async, [&] {
    return import_audio_worker(app, shell, media / "speech.flac", &model, std::chrono::milliseconds(10));
  });
  id = wait_until_waiting();
  ASSERT_TRUE(id);
  // True means that the id was found, although no run of its own holds the slot yet.
  EXPECT_TRUE(cancel_processing_for_meeting(app, *id));
  auto answer = cancelled.get();
  // Cleared after the answer is in: the cancelled import returned while the slot was still taken
  // by the other run.
  app.processing_slot.lock()->reset();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->id, *id);
  EXPECT_EQ(answer->status, "recorded");
  EXPECT_EQ(answer->processing_error, std::optional<std::string>(kCancelledWhileWaiting));
  for (const auto& job : list_recent_jobs(app.meeting_store.lock()->connection)) {
    // The queued job must be closed too, or the library would still list work for a meeting that
    // is no longer processed.
    if (job.meeting_id == *id) EXPECT_EQ(job.status, "failed");
  }
  auto cancels = shell.events_named("meeting-processing-cancelled");
  // Exactly one, as the first import of this test ended normally.
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_NE(cancels[0].payload.find(*id), std::string::npos);
  EXPECT_TRUE(app.waiting_imports.lock()->empty());
}

TEST_F(AudioImport, AnExportNeverLandsInTheFolderOfAnImportBeingDecoded) {
  auto& media = Media::get();
  // A meeting to export, and the moment the import's folder exists but its row does not yet.
  // Recordings kept outside the data folder, as a user can choose.
  test::TempDir recordings;
  app.settings.lock()->recording_directory = recordings.path().string();
  test::insert_meeting(app.meeting_store.lock()->connection, "other");
  std::vector<Status> exports;
  shell.on_allow = [&](const std::filesystem::path& folder) {
    // Only the meeting to be exported is stored at this point, so a check that looked at library
    // rows alone would miss this folder. A failing ASSERT leaves just the lambda; the count of
    // exports after the import then reports it.
    ASSERT_EQ(rows(), 1u);
    // Two kinds of target: the name the import is about to write, and a new name that would not
    // collide with anything.
    exports.push_back(commands::export_meeting(app, "other", "text", folder / "meeting.wav"));
    exports.push_back(commands::export_meeting(app, "other", "json", folder / "notes.json"));
  };
  auto imported = import_audio_worker(app, shell, media / "speech.flac");
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ(exports.size(), 2u);
  for (const Status& refused : exports) {
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().ends_with("choose a place outside Quorvane's data, models and meeting folders"))
        << refused.error();
  }
  ASSERT_TRUE(imported->mixed_audio_path);
  const std::filesystem::path folder = std::filesystem::path(*imported->mixed_audio_path).parent_path();
  EXPECT_EQ(folder.parent_path(), recordings.path());
  // A readable WAV shows that the text export did not replace the decoded audio.
  EXPECT_TRUE(is_readable_wav(folder / "meeting.wav"));
  EXPECT_FALSE(std::filesystem::exists(folder / "notes.json"));
  // Once the import has ended its row protects the folder; the claim is gone.
  EXPECT_TRUE(app.import_folders.lock()->empty());
}

TEST_F(AudioImport, BlankRecordingFolderSettingAndFailedInsert) {
  auto& media = Media::get();
  // A setting of blanks counts as not set, so the default folder under the data folder is used.
  app.settings.lock()->recording_directory = "  ";
  {
    auto store = app.meeting_store.lock();
    // The trigger makes SQLite abort the insert with this text, which then appears at the end of
    // the import's error. Reading still works, so the import gets as far as storing the row.
    ASSERT_TRUE(store->connection.execute(
        "CREATE TRIGGER no_insert BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'library is read-only'); END"));
  }
  auto failed = import_audio_worker(app, shell, media / "speech.flac");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not add imported audio to the library: library is read-only");
  // The folder with its files stays (under the data folder, not the blank setting).
  auto root = home.local_data() / "quorvane" / "meetings";
  // The empty braces are a default directory_iterator, which marks the end of the range.
  auto folders = std::vector<std::filesystem::path>(std::filesystem::directory_iterator(root), {});
  ASSERT_EQ(folders.size(), 1u);
  // By now the audio is fully decoded, so unlike a refusal before the insert, this failure keeps
  // the files.
  EXPECT_TRUE(is_readable_wav(folders[0] / "meeting.wav"));
  EXPECT_TRUE(std::filesystem::exists(folders[0] / "original.flac"));
}

}  // namespace
}  // namespace qv

#include "audio/import_leftovers.hpp"

namespace qv {
namespace {

// An import that never reached the library (killed while it decoded, or refused by the library)
// leaves a marked folder; the next start removes it and nothing else: not a folder a row names,
// not a folder without the mark, not a file the import did not make.
TEST_F(AudioImport, WhatAnUnfinishedImportLeftIsRemovedAtTheNextStartAndNothingElse) {
  auto& media = Media::get();
  const auto root = home.local_data() / "quorvane" / "meetings";
  auto finished = import_audio_worker(app, shell, media / "speech.flac");
  ASSERT_TRUE(finished) << finished.error();
  const auto finished_folder = std::filesystem::path(*finished->mixed_audio_path).parent_path();
  EXPECT_FALSE(std::filesystem::exists(finished_folder / kImportInProgressMarker));
  // Killed after its row was stored but before the mark was taken away.
  auto stored_then_killed = import_audio_worker(app, shell, media / "mono16k.wav");
  ASSERT_TRUE(stored_then_killed) << stored_then_killed.error();
  const auto stored_folder = std::filesystem::path(*stored_then_killed->mixed_audio_path).parent_path();
  // Puts the mark back to get the state of a stop between the two steps: row present, mark
  // present.
  test::write_file(stored_folder / kImportInProgressMarker, "");

  {
    auto store = app.meeting_store.lock();
    ASSERT_TRUE(store->connection.execute(
        "CREATE TRIGGER no_insert BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'library is read-only'); END"));
  }
  // The blocked insert stands for an import that never reached the library. It leaves a marked
  // folder with decoded audio and a copy of the source.
  ASSERT_FALSE(import_audio_worker(app, shell, media / "speech.mp3"));
  ASSERT_TRUE(app.meeting_store.lock()->connection.execute("DROP TRIGGER no_insert"));
  std::filesystem::path unfinished;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    // The folder name is chosen by the import and the failed call returns none, so it is found as
    // the one that belongs to neither stored meeting.
    if (entry.path() != finished_folder && entry.path() != stored_folder) unfinished = entry.path();
  }
  ASSERT_FALSE(unfinished.empty());
  EXPECT_TRUE(std::filesystem::exists(unfinished / kImportInProgressMarker));
  EXPECT_TRUE(std::filesystem::exists(unfinished / "original.mp3"));

  // A marked folder holding a file the import never makes, and a folder without the mark.
  const auto with_user_file = root / "2025-03-04 0930 Notes";
  std::filesystem::create_directories(with_user_file);
  // The mark makes this folder a candidate, and notes.txt is what must keep the folder itself in
  // place.
  test::write_file(with_user_file / kImportInProgressMarker, "");
  test::write_file(with_user_file / "meeting.wav", "partial");
  test::write_file(with_user_file / "notes.txt", "mine");
  const auto unmarked = root / "2025-03-04 1000 Mine";
  std::filesystem::create_directories(unmarked);
  test::write_file(unmarked / "meeting.wav", "mine too");

  std::vector<std::filesystem::path> removed;
  {
    auto store = app.meeting_store.lock();
    // The same root is passed in two spellings, the second with a trailing separator. The folder
    // must still be handled and reported once.
    removed = remove_unfinished_imports(store->connection, {root, root / ""});
  }
  // The folder with the user's file is not listed: its partial audio is deleted, but the folder
  // stays.
  EXPECT_EQ(removed, std::vector<std::filesystem::path>{unfinished});
  EXPECT_FALSE(std::filesystem::exists(unfinished));
  for (const auto& kept : {finished_folder, stored_folder}) {
    EXPECT_TRUE(std::filesystem::exists(kept / "meeting.wav")) << kept;
    // For a folder with a row the clean-up takes away just the mark, so the next start does not
    // consider it again.
    EXPECT_FALSE(std::filesystem::exists(kept / kImportInProgressMarker)) << kept;
  }
  EXPECT_EQ(test::read_file(with_user_file / "notes.txt"), "mine");
  EXPECT_FALSE(std::filesystem::exists(with_user_file / "meeting.wav"));
  EXPECT_EQ(test::read_file(unmarked / "meeting.wav"), "mine too");
  EXPECT_EQ(rows(), 2u);

  // A library that cannot be read removes nothing.
  test::write_file(stored_folder / kImportInProgressMarker, "");
  {
    auto store = app.meeting_store.lock();
    // Without this table the clean-up cannot learn which folders are still claimed. It must then
    // treat none as abandoned, even though the meetings table is intact.
    ASSERT_TRUE(store->connection.execute("DROP TABLE retained_meeting_folders"));
    EXPECT_TRUE(remove_unfinished_imports(store->connection, {root}).empty());
  }
  // Even the mark stays, so a later start with a readable library can decide about the folder.
  EXPECT_TRUE(std::filesystem::exists(stored_folder / kImportInProgressMarker));
}

}  // namespace
}  // namespace qv
