// The transcriber's lazy load, its refusals and memory guard, through real sessions.
#include <chrono>

#include <gtest/gtest.h>

#include "app/support/log.hpp"
#include "model_fixtures.hpp"
#include "tests/support/test_support.hpp"
#include "transcription/transcriber.hpp"

namespace qv {
namespace {

using test::kGiB;

// Every memory refusal below ends with this text. The expected strings put it after a sentence
// that already ends in a space, so it starts without one.
constexpr char kAdvice[] =
    "Your audio and existing transcript are saved. Close other apps or choose Medium quality in Settings, then "
    "click Retranscribe. Transcription will not restart automatically.";

// The memory source is replaced before any load, so no test depends on the RAM of the machine it
// runs on. The second figure is the available memory, the one that the refusal messages quote; the
// default of 8 GiB lets every load through.
Transcriber make(const std::filesystem::path& folder, MemorySource memory = test::fixed_memory(16 * kGiB, 8 * kGiB)) {
  Transcriber t(folder.string(), EngineKind::Parakeet);
  t.set_memory_source(std::move(memory));
  return t;
}

// One frame that always answers token 1 with duration 1. The decoder emits "Hello", advances past
// the only frame and ends, so the text is exactly one word with whichever model folder is loaded.
std::vector<float> hello_audio() {
  test::TdtFrame f;
  f.always(1, 1);
  return test::tdt_audio({f});
}

// A transcriber without a path and one whose path does not exist are refused with different texts,
// and the second names the path.
TEST(TranscriberLoad, NothingToLoad) {
  test::TempDir dir;
  Transcriber none;
  EXPECT_EQ(none.ensure_loaded(false).error(), "No model path configured. Download a model first.");
  auto missing = (dir / "absent").string();
  Transcriber gone(missing, EngineKind::Parakeet);
  EXPECT_EQ(gone.ensure_loaded(false).error(),
            "The transcription model is missing: " + missing + "\nSettings → Transcription shows how to get it; then choose Retranscribe.");
  // No model: empty audio still answers, other audio does not.
  EXPECT_EQ(none.transcribe({}).value(), "");
  // One second of zeros is silent but not empty, so it gets past the empty-audio answer and
  // reaches the check for a model.
  std::vector<float> one(16000, 0.0f);
  EXPECT_EQ(none.transcribe(one).error(), "No model loaded. Run the download script first.");
}

TEST(TranscriberLoad, PicksFilesAndRecommendationByTheEncoderFile) {
  // 2.5 GiB free: the int8 folder (2 GiB recommended) loads, the plain one (3 GiB) is refused
  // unless the user chose to load anyway.
  auto memory = test::fixed_memory(16 * kGiB, 5 * kGiB / 2);
  // The capture has to exist before the load, because both messages checked below are logged while
  // loading.
  log::Capture capture;
  auto int8 = make(test::generated_models() / "parakeet-int8", memory);
  ASSERT_TRUE(int8.ensure_loaded(false));
  EXPECT_TRUE(capture.contains(log::Level::Info, "voxlatch::onnx::session", "Loading int8 model: "));
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvane::parakeet", "Loaded vocabulary with 8 tokens, blank_idx=7"));
  EXPECT_EQ(int8.transcribe(hello_audio()).value(), "Hello");

  auto fp32 = make(test::generated_models() / "parakeet-fp32", memory);
  auto refused = fp32.ensure_loaded(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            std::string("Startup memory check blocked transcription. 2.5 GiB is available; 3.0 GiB is recommended "
                        "before loading. You can choose Load model anyway for this attempt; critical-memory "
                        "protection stays on. ") + kAdvice);
  // A refused load leaves nothing behind, so the next call on the same object is a full new
  // attempt.
  EXPECT_FALSE(fp32.is_loaded());
  // Passing true waives only the 3 GiB recommendation. The check before the inference still runs,
  // and 2.5 GiB passes it because that one asks for 0.5 GiB.
  ASSERT_TRUE(fp32.ensure_loaded(true));  // external weight file beside the plain encoder
  EXPECT_EQ(fp32.transcribe(hello_audio()).value(), "Hello");
}

// One transcriber goes through every breakage, so a failed load that left state behind would show
// up in a later case or in the final repaired load.
TEST(TranscriberLoad, BrokenFilesFailCleanlyAndLoadOnceRepaired) {
  test::TempDir dir;
  auto folder = test::copy_model_folder("parakeet-int8", dir.path());
  // Both files are read while the folder is still good, to prove at the end that the repair really
  // restored them.
  const std::string good_vocab = test::read_file(folder / "vocab.txt");
  const std::string encoder = test::read_file(folder / "encoder-model.int8.onnx");
  auto t = make(folder);

  // The actions capture the folder by reference and run only inside the loop, after the folder has
  // been rebuilt for their case.
  struct Breakage {
    std::function<void()> apply;
    std::string expected;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {[&] { test::write_file(folder / "vocab.txt", "<unk> 0\nb 1\n"); },
       "Failed to load Parakeet model: Io(Custom { kind: InvalidData, error: \"Missing <blk> token in vocabulary\" })"},
      {[&] { test::write_file(folder / "vocab.txt", "<blk> 0\nhuge 4000000000\n"); },
       "Failed to load Parakeet model: Io(Custom { kind: InvalidData, error: \"Token id 4000000000…"},
      {[&] { std::filesystem::remove(folder / "vocab.txt"); },
       "Failed to load Parakeet model: Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {[&] {
         // The file must go first, since a directory cannot be created over it. A directory can be
         // opened like a file but not read, hence code 21 instead of code 2.
         std::filesystem::remove(folder / "vocab.txt");
         std::filesystem::create_directory(folder / "vocab.txt");
       },
       "Failed to load Parakeet model: Io(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })"},
      {[&] { std::filesystem::remove(folder / "nemo128.onnx"); },
       "Failed to load Parakeet model: Inference(\"File at `" + (folder / "nemo128.onnx").string() +
           "` does not exist\")"},
      {[&] { test::write_file(folder / "encoder-model.int8.onnx", "not a model"); },
       "Failed to load Parakeet model: Inference(\"…"},
      {[&] { std::filesystem::create_directory(folder / "decoder_joint-model.int8.onnx.tmp"); 
             // The directory is prepared under another name and swapped in once the real decoder
             // has moved aside. The path then exists but holds no model file.
             std::filesystem::rename(folder / "decoder_joint-model.int8.onnx", folder / "moved.onnx");
             std::filesystem::rename(folder / "decoder_joint-model.int8.onnx.tmp", folder / "decoder_joint-model.int8.onnx"); },
       "Failed to load Parakeet model: Inference(\"…"},
  };
  for (auto& c : cases) {
    // Start from the good folder each time.
    std::filesystem::remove_all(folder);
    test::copy_model_folder("parakeet-int8", dir.path());
    c.apply();
    auto result = t.ensure_loaded(false);
    ASSERT_FALSE(result) << c.expected;
    std::string_view expected = c.expected;
    if (expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its size is measured rather than counted as
      // one character.
      expected.remove_suffix(std::string_view("…").size());
      EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
      // In these cases the file is present but unusable, so a message about a missing file would
      // mean the wrong check had answered.
      EXPECT_EQ(result.error().find("does not exist"), std::string::npos) << result.error();
    } else {
      EXPECT_EQ(result.error(), expected);
    }
    // Files that loaded before the broken one must not count as a loaded model.
    EXPECT_FALSE(t.is_loaded());
  }
  // Repaired: the same transcriber loads.
  std::filesystem::remove_all(folder);
  test::copy_model_folder("parakeet-int8", dir.path());
  ASSERT_EQ(test::read_file(folder / "vocab.txt"), good_vocab);
  ASSERT_EQ(test::read_file(folder / "encoder-model.int8.onnx"), encoder);
  ASSERT_TRUE(t.ensure_loaded(false));
  EXPECT_EQ(t.transcribe(hello_audio()).value(), "Hello");
}

TEST(TranscriberMemory, ShortMemoryBeforeAnInferenceUnloadsTheModel) {
  // The load reads once (fine), the check before the inference reads low.
  auto t = make(test::generated_models() / "parakeet-int8", test::memory_dropping_after(1));
  ASSERT_TRUE(t.ensure_loaded(false));
  // Started after the load, so the unload message can only come from the transcription.
  log::Capture capture;
  auto text = t.transcribe(hello_audio());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), std::string("Parakeet transcription failed: inference error: Not enough available RAM for "
                                      "transcription. 0.2 GiB is available; 0.5 GiB is needed to continue safely. ") +
                              kAdvice);
  // Running short of memory gives the model up, so another transcription needs a new load first.
  EXPECT_FALSE(t.is_loaded());
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvane::transcribe", "Unloading transcription model to free memory"));
}

// Permission to load anyway covers a low reading, not a missing one: with no figure at all the
// load is refused even with true.
TEST(TranscriberMemory, UnreadableMemoryRefusesEvenWhenAllowed) {
  auto t = make(test::generated_models() / "parakeet-int8", [] { return std::optional<MemoryFigures>(); });
  EXPECT_EQ(t.ensure_loaded(true).error(), std::string("Could not check available RAM for transcription. ") + kAdvice);
}

TEST(TranscriberMemory, WatchdogStopsARunningInference) {
  // The slow preprocessor takes a while. Run to its end first, to know how long the whole run
  // takes on this machine right now.
  auto fine = make(test::generated_models() / "parakeet-slow");
  ASSERT_TRUE(fine.ensure_loaded(false));
  // The clock starts after the load, so only the transcription is measured.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fine.transcribe(hello_audio()).value(), "Hello");
  const auto full_run = std::chrono::steady_clock::now() - start;

  // Memory is fine for the load and the check before the run, then drops: the watchdog
  // terminates the run, which so ends well before a whole one would.
  auto t = make(test::generated_models() / "parakeet-slow", test::memory_dropping_after(2));
  // This takes the first of the two good readings and the check before the run takes the second,
  // so the first low one, 0.2 GiB, is met while the inference is running.
  ASSERT_TRUE(t.ensure_loaded(false));
  start = std::chrono::steady_clock::now();
  auto text = t.transcribe(hello_audio());
  const auto stopped_run = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with(
      "Parakeet transcription failed: inference error: Not enough available RAM for transcription. 0.2 GiB is available"))
      << text.error();
  EXPECT_FALSE(t.is_loaded());
  // The bound is relative, so it holds on slow and fast machines alike: if the whole run took 4
  // seconds, the stopped one must end in under 2. A stop noticed only after the inference had
  // finished would fail here.
  EXPECT_LT(stopped_run, full_run / 2);
}

}  // namespace
}  // namespace qv
