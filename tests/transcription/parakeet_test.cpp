// Greedy TDT decoding through real ONNX Runtime sessions on the generated Parakeet-like models.
#include <gtest/gtest.h>

#include "app/support/log.hpp"
#include "model_fixtures.hpp"
#include "tests/support/test_support.hpp"
#include "transcription/model_loading.hpp"
#include "transcription/parakeet.hpp"
#include "transcription/transcriber.hpp"

namespace qv {
namespace {

using test::kBlank;
using test::kVocab;
using test::TdtFrame;

constexpr int kUnk = 0, kHello = 1, kWorld = 2, kComma = 3, kA = 4, kB = 5, kTabC = 6;

class ParakeetDecoding : public ::testing::Test {
 protected:
  Result<std::string> run(const std::vector<TdtFrame>& frames, const std::string& folder = "parakeet-fp32") {
    if (!transcriber_ || transcriber_->model_path() != (test::generated_models() / folder).string()) {
      transcriber_.emplace((test::generated_models() / folder).string(), EngineKind::Parakeet);
      transcriber_->set_memory_source(test::fixed_memory(16 * test::kGiB, 8 * test::kGiB));
      auto loaded = transcriber_->ensure_loaded(false);
      EXPECT_TRUE(loaded) << loaded.error();
    }
    return transcriber_->transcribe(test::tdt_audio(frames));
  }
  std::optional<Transcriber> transcriber_;
};

TEST_F(ParakeetDecoding, EmitsTokensWithinAFrameAndCleansSpacing) {
  // One frame: Hello, world and the comma without advancing, then a blank moves on.
  TdtFrame f0;
  f0.after(kBlank, kHello, 0).after(kHello, kWorld, 0).after(kWorld, kComma, 0).after(kComma, kBlank, 1);
  TdtFrame f1;
  f1.always(kBlank, 0);
  auto text = run({f0, f1});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hello world,");
}

TEST_F(ParakeetDecoding, SilenceGivesEmptyText) {
  std::vector<TdtFrame> frames(6);
  for (auto& f : frames) f.always(kBlank, 0);
  auto text = run(frames);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
}

TEST_F(ParakeetDecoding, TenSymbolsWithoutAdvanceForceTheNextFrame) {
  // Every frame keeps asking for "b" with duration 0: ten per frame, and the count starts anew
  // on the second frame.
  std::vector<TdtFrame> frames(2);
  for (auto& f : frames) f.always(kB, 0);
  auto text = run(frames);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::string(20, 'b'));
}

TEST_F(ParakeetDecoding, BlankDurationSkipsFramesAndKeepsTheStates) {
  TdtFrame f0;
  f0.after(kBlank, kHello, 0).after(kHello, kBlank, 3);
  TdtFrame skipped;
  skipped.always(kWorld, 1);
  // Frame 3 answers by the emission count s that the two carried states give (3 x state_1 -
  // state_2; an emission adds 1 to the first and 2 to the second, a blank nothing): s = 0 picks
  // "\tc", s = 1 picks "a", s = 2 or more picks "b". A state that is not carried makes s -2 or 3.
  TdtFrame f3;
  f3.logit(kHello, kA) = 1.5f;
  f3.logit(kHello, kTabC) = 2.2f;
  f3.weight(kB) = 1.0f;
  f3.weight(kTabC) = -1.0f;
  f3.logit(kHello, kVocab + 1) = 1.0f;
  TdtFrame f4;
  f4.always(kBlank, 1);
  auto text = run({f0, skipped, skipped, f3, f4});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hello a");
}

TEST_F(ParakeetDecoding, EqualScoresPickTheLowerTokenAndShorterDuration) {
  // Tokens 1 and 2 tie, durations 1 and 2 tie: Hello, one frame on, then the end.
  TdtFrame f0;
  f0.after(kBlank, kHello, 1).after(kBlank, kWorld, 2);
  TdtFrame f1;
  f1.always(kBlank, 1);
  f1.after(kHello, kA, 1, 1.0f);
  f1.logit(kHello, kB) = 1.0f;  // a tie with "a" again
  auto text = run({f0, f1, TdtFrame().always(kBlank, 1)});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hello a");
}

TEST_F(ParakeetDecoding, NonFiniteLogitsFailAndKeepTheModel) {
  TdtFrame f0;
  f0.always(kHello, 1);
  f0.logit(kBlank, kB) = std::numeric_limits<float>::quiet_NaN();
  auto text = run({f0});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Parakeet transcription failed: inference error: Invalid Parakeet TDT logits");
  EXPECT_TRUE(transcriber_->is_loaded());
}

TEST(ParakeetModelFiles, VocabularyOfAnotherSizeMakesLogitsInvalid) {
  test::TempDir dir;
  auto folder = test::copy_model_folder("parakeet-int8", dir.path());
  test::write_file(folder / "vocab.txt", "<unk> 0\n\xE2\x96\x81Hello 1\nx 8\n<blk> 7\n");  // nine entries
  Transcriber transcriber(folder.string(), EngineKind::Parakeet);
  transcriber.set_memory_source(test::fixed_memory(16 * test::kGiB, 8 * test::kGiB));
  ASSERT_TRUE(transcriber.ensure_loaded(false));
  auto text = transcriber.transcribe(test::tdt_audio({TdtFrame().always(kHello, 1)}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Parakeet transcription failed: inference error: Invalid Parakeet TDT logits");
}

TEST(ParakeetModelFiles, EncodedLengthBeyondTheFramesEndsAtTheLastFrame) {
  test::TempDir dir;
  auto folder = test::copy_model_folder("parakeet-int8", dir.path());
  std::filesystem::copy_file(test::generated_models() / "encoder-overlong.onnx", folder / "encoder-model.int8.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  Transcriber transcriber(folder.string(), EngineKind::Parakeet);
  transcriber.set_memory_source(test::fixed_memory(16 * test::kGiB, 8 * test::kGiB));
  ASSERT_TRUE(transcriber.ensure_loaded(false));
  std::vector<TdtFrame> frames(3);
  for (auto& f : frames) f.always(kB, 1);
  auto text = transcriber.transcribe(test::tdt_audio(frames));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "bbb");
}

TEST(ParakeetModelFiles, ReturnedStateOfAnotherRankFails) {
  test::TempDir dir;
  auto folder = test::copy_model_folder("parakeet-int8", dir.path());
  std::filesystem::copy_file(test::generated_models() / "decoder-bad-state.onnx", folder / "decoder_joint-model.int8.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  Transcriber transcriber(folder.string(), EngineKind::Parakeet);
  transcriber.set_memory_source(test::fixed_memory(16 * test::kGiB, 8 * test::kGiB));
  ASSERT_TRUE(transcriber.ensure_loaded(false));
  auto text = transcriber.transcribe(test::tdt_audio({TdtFrame().always(kHello, 1)}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Parakeet transcription failed: inference error: ShapeError/IncompatibleShape: incompatible shapes");
}

TEST(ParakeetModelFiles, StopReasonEndsDecodingBeforeTheNextStep) {
  auto model = load_parakeet_model(test::generated_models() / "parakeet-int8");
  ASSERT_TRUE(model) << model.error().diagnostic();
  Ort::RunOptions options;
  MemoryStopReason reason;
  reason.set("Not enough available RAM for transcription. test");
  ParakeetRunStats stats;
  auto text = model->transcribe(test::tdt_audio({TdtFrame().always(kHello, 1)}), options, reason, &stats);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().diagnostic(), "Inference(\"Not enough available RAM for transcription. test\")");
  EXPECT_EQ(stats.frames, 1u);
  EXPECT_EQ(stats.decoder_steps, 0u);
  // No frames: the states are still read from the decoder's inputs, the text is empty.
  MemoryStopReason none;
  EXPECT_EQ(model->transcribe(std::vector<float>(50, 0.0f), options, none).value(), "");
}

TEST(WhitespaceCleanup, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" Hello world ,", "Hello world,"},
      {"Hello  world", "Hello world"},
      {"Hello world ", "Hello world"},
      {"Hello\tworld", "Hello world"},
      {"\tHello", "Hello"},
      {"a \xC3\xA9t\xC3\xA9", "a \xC3\xA9t\xC3\xA9"},      // accented word characters
      {"a\xE2\x80\x83" "b", "a b"},                          // em space before a word
      {"x  !", "x!"},
      {"", ""},
      {" ", ""},
      {"3 4", "3 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_whitespace(c.in), c.out) << '"' << c.in << '"';
}

TEST(TdtChoice, TiesGoToTheLowestIndex) {
  std::vector<float> logits = {0.5f, 2.0f, 2.0f, 1.0f, /*durations*/ 0.1f, 3.0f, 3.0f, 0.0f, 0.0f};
  auto choice = choose_token_and_duration(logits, 4);
  EXPECT_EQ(choice.token, 1);
  EXPECT_EQ(choice.duration, 1);
}

}  // namespace
}  // namespace qv
