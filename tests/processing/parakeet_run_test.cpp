// One whole processing run on the real Parakeet code with the generated test models.
#include <gtest/gtest.h>

#include "tests/processing/processing_fixture.hpp"
#include "tests/transcription/model_fixtures.hpp"

namespace qv {
namespace {
using test::ProcessingTest;
using test::TdtFrame;

constexpr int kHello = 1, kWorld = 2, kBlank = test::kBlank;

// 16 kHz samples of `first` followed by blank frames up to `length` samples.
std::vector<float> piece(int token, size_t length) {
  // The token takes the first frame. Blank frames are added while another whole frame still fits,
  // and the resize fills the remainder with zero samples so the length is exact.
  std::vector<TdtFrame> frames{TdtFrame().always(token, 1)};
  while ((frames.size() + 1) * test::kFrame <= length) frames.push_back(TdtFrame().always(kBlank, 0));
  auto samples = test::tdt_audio(frames);
  samples.resize(length, 0.0f);
  return samples;
}

TEST_F(ProcessingTest, ImportedMeetingThroughTheParakeetEngine) {
  folder = dir / "imported";
  std::filesystem::create_directories(folder);
  // 320000 samples at 16 kHz are 20 seconds, exactly one transcription piece. The second word
  // therefore starts in a piece of its own, one second long.
  auto audio = piece(kHello, 320000);
  auto second = piece(kWorld, 16000);
  audio.insert(audio.end(), second.begin(), second.end());
  {
    // The writer lives in its own block, so it is finalized and destroyed before the run opens the
    // file.
    auto writer = WavWriter::create(folder / "meeting.wav", 16000);
    ASSERT_TRUE(writer);
    for (float x : audio) ASSERT_TRUE(writer->write_sample(float_to_pcm16(x)));
    ASSERT_TRUE(writer->finalize());
  }
  Meeting m;
  m.id = "imp";
  m.title = "Imported";
  m.status = "processing";
  m.started_at = "2025-01-01T10:00:00+00:00";
  m.duration_seconds = 21.0;
  // The microphone and system audio paths stay empty, which makes this an imported meeting: the
  // file is transcribed as it is.
  m.mixed_audio_path = (folder / "meeting.wav").string();
  test::insert_meeting(state.meeting_store.lock()->connection, m);
  {
    // The slot's lock must be released before the run, which uses this transcriber because no
    // model is passed to process_meeting. Fixed memory figures keep the load from depending on the
    // machine.
    auto transcriber = state.transcriber_slot->lock();
    transcriber->configure(test::copy_model_folder("parakeet-int8", dir.path()).string(), EngineKind::Parakeet);
    transcriber->set_memory_source(test::fixed_memory(16 * test::kGiB, 8 * test::kGiB));
  }

  auto result = process_meeting(m, state, shell, false);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->status, "ready") << result->processing_error.value_or("");
  auto segments = stored_segments("imp");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "Hello");
  // Segment times are the bounds of the piece, not of the word: "Hello" fills one frame but its
  // segment lasts the full 20 seconds.
  EXPECT_EQ(segments[0].end_seconds, 20.0);
  EXPECT_EQ(segments[1].text, "world");
  EXPECT_EQ(segments[1].start_seconds, 20.0);
  EXPECT_EQ(segments[1].end_seconds, 21.0);
  EXPECT_EQ(result->transcript, "Hello world");
  // The run's end unloads the idle model and says so.
  auto unloaded = payloads("model-state-changed");
  ASSERT_EQ(unloaded.size(), 1u);
  EXPECT_EQ(unloaded[0]["reason"], "meeting_complete");
  EXPECT_FALSE(state.transcriber_slot->lock()->is_loaded());
}

}  // namespace
}  // namespace qv
