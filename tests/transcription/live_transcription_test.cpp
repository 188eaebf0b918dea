// The live worker end to end: live samples in, phrases cut by the generated detector, text from
// the generated Parakeet-like model, events out.
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "model_fixtures.hpp"
#include "tests/support/test_support.hpp"
#include "transcription/live_transcription.hpp"

namespace qv {
namespace {

constexpr std::size_t F = VAD_FRAME_SAMPLES;

// Constant audio makes every logit equal, so the model answers token 0 ten times a frame: the
// vocabulary's first piece decides the text.
std::vector<float> speech(std::size_t frames) { return std::vector<float>(frames * F, 0.5f); }
std::vector<float> silence(std::size_t frames) { return std::vector<float>(frames * F, 0.0f); }
std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LiveWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::copy_model_folder("parakeet-int8", dir_.path());
    use_vocabulary("\xE2\x96\x81hi");
    *slot_->lock() = Transcriber(folder_.string(), EngineKind::Parakeet);
    slot_->lock()->set_memory_source(test::fixed_memory(16 * test::kGiB, 8 * test::kGiB));
  }
  void use_vocabulary(const std::string& first_piece) {
    test::write_file(folder_ / "vocab.txt", first_piece + " 0\nb 1\nc 2\nd 3\ne 4\nf 5\ng 6\n<blk> 7\n");
  }
  void append(const std::vector<float>& samples) { append_live_samples(*samples_, samples); }
  LiveTranscription start() {
    return start_live_transcription(shell_, slot_, samples_, [] {
      return LiveSegmenter::create_with_model(test::generated_models() / "silero.onnx");
    });
  }
  std::vector<json::Json> transcripts() const {
    std::vector<json::Json> out;
    for (const auto& e : shell_.events_named("meeting-live-transcript")) out.push_back(json::Json::parse(e.payload));
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : shell_.events_named("meeting-live-transcription-error")) {
      out.push_back(json::Json::parse(e.payload).get<std::string>());
    }
    return out;
  }

  test::TempDir dir_;
  std::filesystem::path folder_;
  std::shared_ptr<Guarded<Transcriber>> slot_ = std::make_shared<Guarded<Transcriber>>();
  LiveSamples samples_ = std::make_shared<Guarded<std::vector<float>>>();
  test::RecordingShell shell_;
};

TEST_F(LiveWorker, AWorkerThatFailsEndsAloneAndReportsWhy) {
  auto live = start_live_transcription(shell_, slot_, samples_,
                                       []() -> LiveSegmenter { throw std::runtime_error("no voice model"); });
  EXPECT_TRUE(live.stop_and_join().empty());
  EXPECT_EQ(live.failure(), std::optional<std::string>("no voice model"));
  EXPECT_FALSE(live.busy_flag()->load());
}

TEST_F(LiveWorker, StopBeforeAnySamples) {
  log::Capture capture;
  auto live = start();
  EXPECT_TRUE(live.stop_and_join().empty());
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvane::streaming",
                               "Meeting live transcription worker started (VAD speech segments)"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvane::streaming",
                               "Meeting live transcription worker stopped with 0 segments"));
}

TEST_F(LiveWorker, PhrasesOfOneCycleGetConsecutiveIdsAndTheStopFlushesTheLast) {
  // Two phrases close in the first cycle; a third is still open when the stop comes. The
  // second has ten frames of pre-roll, the third none (the ring empties when a phrase closes).
  append(speech(10) + silence(24) + speech(10) + silence(14) + speech(9));
  append(std::vector<float>(100, 0.5f));
  auto live = start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto texts = live.stop_and_join();

  auto events = transcripts();
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(texts.size(), 3u);
  std::vector<std::string> keys;
  for (auto it = events[0].begin(); it != events[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sequenceId", "startSeconds", "endSeconds", "text"}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["sequenceId"], i + 1);
    EXPECT_EQ(events[i]["text"], texts[i]);
    EXPECT_TRUE(texts[i].starts_with("hi hi")) << texts[i];
  }
  EXPECT_EQ(events[0]["startSeconds"].get<double>(), 0.0);
  EXPECT_EQ(events[0]["endSeconds"].get<double>(), 24.0 * F / 16000);
  EXPECT_EQ(events[1]["startSeconds"].get<double>(), 24.0 * F / 16000);
  EXPECT_EQ(events[1]["endSeconds"].get<double>(), 58.0 * F / 16000);
  EXPECT_EQ(events[2]["startSeconds"].get<double>(), 58.0 * F / 16000);
  EXPECT_EQ(events[2]["endSeconds"].get<double>(), (67.0 * F + 100) / 16000);  // the last sample received
  EXPECT_TRUE(errors().empty());
  auto raw = shell_.events_named("meeting-live-transcript")[0].payload;
  EXPECT_TRUE(raw.starts_with("{\"sequenceId\":1,\"startSeconds\":0.0,\"endSeconds\":0.72,\"text\":\"hi hi")) << raw;
}

TEST_F(LiveWorker, SamplesArrivingWhileRunningAreTaken) {
  auto live = start();
  append(speech(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  append(silence(14));
  EXPECT_TRUE(test::eventually([&] { return transcripts().size() == 1; }));  // closed and sent before any stop
  live.stop_and_join();
  EXPECT_EQ(transcripts().size(), 1u);
}

TEST_F(LiveWorker, BlankTextsAndFailuresTakeNoSequenceId) {
  // The first phrase's text is only white space; the model is then dropped and its reload for
  // the second phrase meets short memory; the third works. Memory reads low only while the
  // second phrase is due, whatever the number of reads (the inference watchdog reads too while
  // a slow run goes on).
  use_vocabulary("\xE2\x96\x81");
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto low = std::make_shared<std::atomic<bool>>(false);
  slot_->lock()->set_memory_source([reads, low]() -> std::optional<MemoryFigures> {
    ++*reads;
    return MemoryFigures{16 * test::kGiB, low->load() ? 100ull << 20 : 8 * test::kGiB};
  });
  append(speech(10) + silence(14));
  auto live = start();
  // The load and the check before the run have read memory, and the run is over.
  ASSERT_TRUE(test::eventually([&] { return *reads >= 2 && !live.busy_flag()->load(); }));
  use_vocabulary("\xE2\x96\x81hi");
  slot_->lock()->unload();
  low->store(true);
  append(speech(10) + silence(14));
  ASSERT_TRUE(test::eventually([&] { return errors().size() == 1; }));
  low->store(false);
  append(speech(10) + silence(14));
  ASSERT_TRUE(test::eventually([&] { return transcripts().size() == 1; }));
  auto texts = live.stop_and_join();
  auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("Could not load the transcription model: Not enough available RAM for transcription.")) << errs[0];
  auto events = transcripts();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sequenceId"], 1);
  EXPECT_EQ(texts.size(), 1u);
}

TEST_F(LiveWorker, EveryPhraseReportsAnUnloadableModel) {
  *slot_->lock() = Transcriber();
  log::Capture capture;
  append(speech(10) + silence(14) + speech(10) + silence(14));
  auto live = start();
  EXPECT_TRUE(live.stop_and_join().empty());
  const std::string message = "Could not load the transcription model: No model path configured. Download a model first.";
  EXPECT_EQ(errors(), (std::vector<std::string>{message, message}));
  EXPECT_TRUE(transcripts().empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "quorvane::streaming", "Meeting live segment transcription failed: " + message));
}

}  // namespace
}  // namespace qv
