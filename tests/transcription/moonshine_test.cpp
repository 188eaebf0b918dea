// Moonshine generation with its cache and repeat stop, through real sessions on generated models
// whose step k answers row k of the audio.
#include <gtest/gtest.h>

#include "app/support/log.hpp"
#include "model_fixtures.hpp"
#include "tests/support/test_support.hpp"
#include "transcription/model_loading.hpp"
#include "transcription/transcriber.hpp"

namespace qv {
namespace {

// Each decoder step reads one row of 16 samples as its token scores, so the audio itself scripts
// the answer.
constexpr int kMoonVocab = 16;
constexpr int kEnd = 2;

// Step k of the decoder chooses tokens[k]; steps past the list choose the end token.
std::vector<float> moon_audio(const std::vector<int>& tokens, std::size_t samples = 1600) {
  // Always at least one row more than there are tokens, so the list is followed by an end token.
  // 1600 samples give 100 rows; a count that is no multiple of 16 is rounded down unless the
  // tokens need more.
  std::size_t rows = std::max(samples / kMoonVocab, tokens.size() + 1);
  std::vector<float> audio(rows * kMoonVocab, 0.0f);
  for (std::size_t k = 0; k < rows; ++k) audio[k * kMoonVocab + (k < tokens.size() ? tokens[k] : kEnd)] = 1.0f;
  return audio;
}

MoonshineModel load(const std::string& name) {
  auto model = load_moonshine_model(test::generated_models() / name);
  if (!model) ADD_FAILURE() << model.error().diagnostic();
  return std::move(*model);
}

// Gives a brace list a type, and its parentheses keep the commas from splitting the arguments of
// EXPECT_EQ.
std::vector<std::int64_t> ids(std::initializer_list<std::int64_t> list) { return list; }

TEST(MoonshineGenerate, DurationLimits) {
  auto model = load("moonshine-plain");
  // The limits are 1600 and 1,024,000 samples at 16,000 per second, both allowed. One sample
  // outside either rounds to the limit itself in the text: 1599 reads as 0.10s and 1,024,001 as
  // 64.00s.
  auto short_audio = model.generate(std::vector<float>(1599, 0.0f), 5);
  ASSERT_FALSE(short_audio);
  EXPECT_EQ(short_audio.error().diagnostic(), "Inference(\"Audio duration must be between 0.1s and 64s, got 0.10s\")");
  auto long_audio = model.generate(std::vector<float>(1'024'001, 0.0f), 5);
  ASSERT_FALSE(long_audio);
  EXPECT_EQ(long_audio.error().text, "Audio duration must be between 0.1s and 64s, got 64.00s");
  // The result starts with the start token 1, which the limit of one new token does not count.
  EXPECT_EQ(model.generate(moon_audio({5}, 1600), 1).value(), ids({1, 5}));
  EXPECT_EQ(model.generate(moon_audio({5}, 1'024'000), 1).value(), ids({1, 5}));
}

TEST(MoonshineGenerate, StepsCacheAndStops) {
  for (const char* variant : {"moonshine-plain", "moonshine-masked"}) {
    SCOPED_TRACE(variant);
    // Loaded once per variant and used for several runs, so a cache left over from one run would
    // spoil the next.
    auto model = load(variant);
    // The generated decoder answers token 15 whenever the cache, the cache flag or the fed-back
    // token is not what a correct caller sends; none appears here.
    EXPECT_EQ(model.generate(moon_audio({5, 6, 7, 8}), 50).value(), ids({1, 5, 6, 7, 8}));
    EXPECT_EQ(model.generate(moon_audio({5, 6, 7}), 0).value(), ids({1}));
    // The end token stops generation and is not part of the result.
    EXPECT_EQ(model.generate(moon_audio({kEnd, 5}), 50).value(), ids({1}));
    // Only consecutive copies count as repeats, and two in a row are far from the stop.
    EXPECT_EQ(model.generate(moon_audio({5, 5, 6, 5}), 50).value(), ids({1, 5, 5, 6, 5}));
    // The limit of 3 cuts the list short although more tokens are scripted.
    EXPECT_EQ(model.generate(moon_audio({5, 6, 7, 8, 9, 10}), 3).value(), ids({1, 5, 6, 7}));
  }
}

TEST(MoonshineGenerate, RepeatedTokenStopsAfterEightCopies) {
  auto model = load("moonshine-plain");
  log::Capture capture;
  auto tokens = model.generate(moon_audio(std::vector<int>(30, 9)), 40);
  ASSERT_TRUE(tokens);
  // Eight copies are kept; the ninth triggers the stop and is dropped. With 30 scripted copies and
  // a limit of 40, nothing else could end the run this early.
  EXPECT_EQ(*tokens, ids({1, 9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "voxlatch::decode::greedy",
                               "Greedy decode: token 9 repeated 9 consecutive times, stopping"));
}

TEST(MoonshineGenerate, EqualScoresPickTheLowerId) {
  auto model = load("moonshine-plain");
  auto audio = moon_audio({7});
  audio[6] = 1.0f;  // row 0: tokens 6 and 7 tie
  audio[kMoonVocab + 6] = 1.0f;  // row 1 must then follow 6, not 7
  // Row 1 starts at sample 16. Clearing its end token leaves 6 as the only score there, so the run
  // continues up to its limit of two tokens.
  audio[kMoonVocab + kEnd] = 0.0f;
  EXPECT_EQ(model.generate(audio, 2).value(), ids({1, 6, 6}));
}

class MoonshineTranscriber : public ::testing::Test {
 protected:
  // A copy of its own, because the tests write, replace and delete files in it.
  void SetUp() override { folder_ = test::copy_model_folder("moonshine-masked", dir_.path()); }
  // A new transcriber for each call, so changes to the folder take effect. Load and transcription
  // errors come back the same way and are told apart by their prefix.
  Result<std::string> transcribe(const std::vector<float>& audio) {
    Transcriber t(folder_.string(), EngineKind::Moonshine);
    t.set_memory_source(test::fixed_memory(16 * test::kGiB, 8 * test::kGiB));
    if (auto loaded = t.ensure_loaded(false); !loaded) return fail(loaded.error());
    return t.transcribe(audio);
  }
  test::TempDir dir_;
  std::filesystem::path folder_;
};

TEST_F(MoonshineTranscriber, TurnsTokensIntoText) {
  test::write_file(folder_ / "tokenizer.json", R"({
    "added_tokens": [{"id": 0, "special": true}, {"id": 1, "special": true}, {"id": 10, "special": false}, 7],
    "model": {"vocab": {"<unk>": 0, "<s>": 1, "</s>": 2, "\u2581Hi": 3, "<0x41>": 4, "<0xZZ>": 5,
                        "\u2581there": 6, "<0x4142>": 8, "x": -1, "y": "z", "!": 10}}
  })");
  // 1 s of audio allows six tokens: Hi, there, A (a byte), <0xZZ> (text), the special <unk>
  // and an id without a piece are left out.
  auto text = transcribe(moon_audio({3, 6, 4, 5, 0, 9}, 16000));
  ASSERT_TRUE(text) << text.error();
  // The marker gives each word a leading space, and the one at the very start is trimmed. The byte
  // token 0x41 joins as A with no space.
  EXPECT_EQ(*text, "Hi thereA<0xZZ>");
}

TEST_F(MoonshineTranscriber, TokenizerProblems) {
  // An absent, empty or wrongly typed vocab gives the same text; only a missing file is reported
  // as a missing model.
  struct Case {
    std::string content;  // empty: no file
    std::string expected;
  } cases[] = {
      {"", "Failed to load Moonshine model: ModelNotFound(\"" + (folder_ / "tokenizer.json").string() + "\")"},
      {"{\"model\": {}}", "Failed to load Moonshine model: Config(\"No vocabulary found in tokenizer.json\")"},
      {"{\"model\": {\"vocab\": {}}}", "Failed to load Moonshine model: Config(\"No vocabulary found in tokenizer.json\")"},
      {"{\"model\": {\"vocab\": []}}", "Failed to load Moonshine model: Config(\"No vocabulary found in tokenizer.json\")"},
  };
  for (const auto& c : cases) {
    // Removed first so that the case without a file does not find the previous one's; removing an
    // absent file is no error.
    std::filesystem::remove(folder_ / "tokenizer.json");
    if (!c.content.empty()) test::write_file(folder_ / "tokenizer.json", c.content);
    EXPECT_EQ(transcribe(moon_audio({3})).error(), c.expected);
  }
  std::filesystem::remove(folder_ / "tokenizer.json");
  std::filesystem::create_directory(folder_ / "tokenizer.json");
  EXPECT_EQ(transcribe(moon_audio({3})).error(),
            "Failed to load Moonshine model: Io(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })");
  // The folder is empty, so a plain remove works, and it must go before a file can take its name.
  std::filesystem::remove(folder_ / "tokenizer.json");

  test::write_file(folder_ / "tokenizer.json", "{\n  \"model\": oops }");
  auto broken = transcribe(moon_audio({3}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to load Moonshine model: Config(\"")) << broken.error();
  EXPECT_NE(broken.error().find(" at line 2 column "), std::string::npos) << broken.error();

  std::filesystem::remove(folder_ / "encoder_model.onnx");
  // tokenizer.json is still broken at this point, so this error shows that the model files are
  // checked before the tokenizer is read.
  EXPECT_EQ(transcribe(moon_audio({3})).error(),
            "Failed to load Moonshine model: ModelNotFound(\"" + (folder_ / "encoder_model.onnx").string() + "\")");
}

TEST_F(MoonshineTranscriber, EngineErrorsUseTheDiagnosticForm) {
  // A valid tokenizer is needed to get past loading; only then can the duration error of generate
  // appear, under the transcription prefix. 800 samples are 0.05 s.
  test::write_file(folder_ / "tokenizer.json", R"({"model": {"vocab": {"a": 3}}})");
  EXPECT_EQ(transcribe(std::vector<float>(800, 0.0f)).error(),
            "Moonshine transcription failed: Inference(\"Audio duration must be between 0.1s and 64s, got 0.05s\")");
}

}  // namespace
}  // namespace qv
